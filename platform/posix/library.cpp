// The POSIX part of platform/library.h: dynamic loading.
#include "platform/library.h"

#include <dlfcn.h>

namespace platform {

namespace {

thread_local std::string s_error;  // of this thread's last load

}  // namespace

Library load_library(const char* path)
{
    const Library lib{dlopen(path, RTLD_NOW)};
    const char* error = lib ? nullptr : dlerror();
    s_error = error != nullptr ? error : "";
    return lib;
}

std::string library_error_text()
{
    return s_error;
}

void* library_symbol(Library lib, const char* name)
{
    return dlsym(lib.os_handle, name);
}

}  // namespace platform
