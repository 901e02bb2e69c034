// Dynamic loading. Libraries loaded here are never unloaded.
#pragma once

namespace platform {

using Library = void*;

// Loads the library at the path; null on failure.
Library load_library(const char* path);

// The address of an exported symbol; null when the library lacks it.
void* library_symbol(Library lib, const char* name);

}  // namespace platform
