// Dynamic loading on POSIX systems; a library given by its path is loaded
// from the descriptor that the owner and mode walk checked.
#include "platform/library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/path_trust.h"

namespace platform {

namespace {

thread_local std::string s_error;  // of this thread's last load

// The loader's text with the descriptor's name put back to the path.
std::string loader_error(const std::string& loaded, const char* path)
{
    const char* error = dlerror();
    std::string text = error != nullptr ? error : "";
    const std::size_t at = text.find(loaded);
    if (at != std::string::npos) {
        text.replace(at, loaded.size(), path);
    }
    return text;
}

}  // namespace

Library load_library(const char* path)
{
    s_error.clear();
    if (std::strchr(path, '/') == nullptr) {
        // A bare name: the loader's own search of the system's folders.
        const Library lib{dlopen(path, RTLD_NOW)};
        if (!lib) {
            s_error = loader_error(path, path);
        }
        return lib;
    }
    CheckedFile file = open_checked_file(path, Opening::program);
    if (!file.fd.valid()) {
        s_error = !file.refusal.empty()
                      ? "not loaded: " + file.refusal
                      : std::string(path) + ": cannot open shared object file: " + std::strerror(file.error);
        return {};
    }
    // Through the descriptor's name in /proc: the file loaded is the one
    // that was checked.
    const std::string loaded = "/proc/self/fd/" + std::to_string(file.fd.get());
    const Library lib{dlopen(loaded.c_str(), RTLD_NOW)};
    if (!lib) {
        s_error = loader_error(loaded, path);
        return lib;
    }
    // The descriptor stays open as long as the library, which is never
    // unloaded: the loader also knows a library by the name it was loaded
    // by, and would take a later library given this descriptor's number
    // for this one.
    [[maybe_unused]] const int kept = file.fd.release();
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
