// The POSIX part of platform/system_error.h: the system's error codes as text.
#include "platform/system_error.h"

#include <cstring>

namespace platform {

std::string system_error_text(unsigned long code)
{
    return "errno " + std::to_string(code) + ": " + std::strerror(static_cast<int>(code));
}

}  // namespace platform
