// Line reads from standard input that another thread can cancel.
#pragma once

#include <cstddef>

namespace platform {

// Reads one line into buf (at most size - 1 bytes and a NUL; the line feed
// stays when it fits), like fgets. Returns false on end of input, an error,
// or cancellation; buf[0] is then 0.
bool read_stdin_line(char* buf, std::size_t size);

// Makes a read that blocks in read_stdin_line return now, and every later
// one return at once.
void cancel_stdin_read();

}  // namespace platform
