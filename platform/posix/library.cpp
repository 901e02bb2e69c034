#include "platform/library.h"

#include <dlfcn.h>

namespace platform {

Library load_library(const char* path)
{
    return dlopen(path, RTLD_NOW);
}

void* library_symbol(Library lib, const char* name)
{
    return dlsym(lib, name);
}

}  // namespace platform
