// Random bytes from the operating system's cryptographic random source.
#pragma once

#include <cstddef>

namespace platform {

// Fills size bytes at out with random bytes fit for keys (getrandom on
// Linux, the system-preferred RNG of BCryptGenRandom on Windows). False when
// the source fails; out then holds no usable key material.
bool random_bytes(void* out, std::size_t size);

}  // namespace platform
