#include "platform/library.h"

#include <dlfcn.h>

namespace platform {

Library load_library(const char* path)
{
    return Library{dlopen(path, RTLD_NOW)};
}

void* library_symbol(Library lib, const char* name)
{
    return dlsym(lib.os_handle, name);
}

}  // namespace platform
