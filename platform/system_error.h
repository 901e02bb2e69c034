// The system's own error codes as text for the log.
#pragma once

#include <string>

namespace platform {

// "error 0x00000002: The system cannot find the file specified." on
// Windows (GetLastError's code and its FormatMessage text, in UTF-8 as every
// log line), "errno 2: No such file or directory" on POSIX.
std::string system_error_text(unsigned long code);

}  // namespace platform
