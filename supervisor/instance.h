// Single-instance guard: a machine-wide named object held for the process's life.
#pragma once

#include <cstdint>

constexpr std::uint32_t kErrorAlreadyExists = 183;

// The guard as the system hands it out: the socket descriptor on POSIX, the
// mutex handle on Windows; -1 when none is held. On POSIX also the locked
// lock file's descriptor, or -1.
struct InstanceMutex {
    std::intptr_t os_handle = -1;
    std::intptr_t lock_handle = -1;
    bool held() const { return os_handle != -1; }
};

// Creates the guard "Global\\" + name; 0 when new, 183 when another instance
// holds it, another system error code when a step failed. handle receives
// the guard, or none.
std::uint32_t create_instance_mutex(const char* name, InstanceMutex* handle);
