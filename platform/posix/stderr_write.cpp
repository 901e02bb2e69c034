// The POSIX part of platform/stderr_write.h:
// standard error written with the system's own calls.
#include "platform/stderr_write.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

// SIGPIPE is ignored (route_shutdown_signals): a closed reading end gives
// EPIPE here.
bool write_stderr(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(2, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace platform
