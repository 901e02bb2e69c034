// Single-instance guard: a machine-wide named object held for the process's life.
#pragma once

#include <cstdint>

constexpr std::uint32_t kErrorAlreadyExists = 183;

// Creates the guard "Global\\" + name; 0 when new, 183 when another instance
// holds it, another system error code when a step failed. handle receives
// the guard, or null.
std::uint32_t create_instance_mutex(const char* name, void** handle);

#if defined(_WIN32)
// Gives the kernel object a low mandatory integrity label; true when the
// label was applied.
bool SetObjectToLowIntegrity(void* handle);
#endif
