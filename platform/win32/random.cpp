// The Windows part of platform/random.h:
// random bytes from the system's cryptographic source.
#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>
#include <climits>

namespace platform {

bool random_bytes(void* out, std::size_t size)
{
    auto* next = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, next, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        next += chunk;
        size -= chunk;
    }
    return true;
}

}  // namespace platform
