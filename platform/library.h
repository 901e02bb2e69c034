// Dynamic loading. Libraries loaded here are never unloaded.
#pragma once

#include <string>

namespace platform {

// A loaded library: the system's module handle; empty (os_handle null) when
// loading failed.
struct Library {
    void* os_handle = nullptr;
    explicit operator bool() const { return os_handle != nullptr; }
    friend bool operator==(const Library&, const Library&) = default;
};

// Loads the library at the path; null on failure.
Library load_library(const char* path);

// Why the last load_library that failed could not load its library: the
// system's error (Windows) or dlerror's text (POSIX); empty after a load that
// succeeded.
std::string library_error_text();

// The address of an exported symbol; null when the library lacks it.
void* library_symbol(Library lib, const char* name);

}  // namespace platform
