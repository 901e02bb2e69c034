// Standard error written with the system's own calls, never through stdio:
// a write that waits for a parent that does not read holds no lock of the
// runtime that the exit needs.
#pragma once

#include <string_view>

namespace platform {

// Writes the text whole (each line feed as CR LF on Windows, as text mode
// writes it); waits while the reader does not read. False when it cannot be
// written (closed, broken).
bool write_stderr(std::string_view text);

}  // namespace platform
