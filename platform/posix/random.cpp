// The POSIX part of platform/random.h:
// random bytes from the system's cryptographic source.
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

bool random_bytes(void* out, std::size_t size)
{
    auto* next = static_cast<unsigned char*>(out);
    while (size > 0) {
        // Blocks until the kernel's pool is initialised; a large request may
        // be cut short by a signal, hence the loop.
        const ssize_t got = getrandom(next, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        next += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace platform
