// Between the line assembly of standard-input reads (stdin_reader.cpp) and
// the system's half of it (posix/ and win32/stdin_reader.cpp).
#pragma once

#include <cstddef>

namespace platform {

// Reads what standard input has, up to size bytes, waiting for at least
// one. The number of bytes, 0 at the end of input, -1 on an error or after
// cancel_stdin_read.
long read_stdin_bytes(char* buf, std::size_t size);

}  // namespace platform
