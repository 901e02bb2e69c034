#include "platform/library.h"

#include <windows.h>

namespace platform {

Library load_library(const char* path)
{
    return Library{LoadLibraryA(path)};
}

void* library_symbol(Library lib, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib.os_handle), name));
}

}  // namespace platform
