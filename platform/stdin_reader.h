// Line reads from standard input that another thread can cancel.
#pragma once

#include <cstddef>

namespace platform {

// Reads one line into buf (at most size - 1 bytes and a NUL; the line feed
// stays when it fits), like fgets on a text-mode stream, the same on every
// system: standard input is read as bytes, CR LF becomes one line feed, and
// every other byte (a lone CR, 0x1A) is a byte of the line. Returns false on
// end of input, an error, or cancellation; buf[0] is then 0.
bool read_stdin_line(char* buf, std::size_t size);

// True once a read of standard input has found its end.
bool stdin_ended();

// Makes a read that blocks in read_stdin_line return now, and every later
// one return at once. It may be called again, while the reader ends.
void cancel_stdin_read();

}  // namespace platform
