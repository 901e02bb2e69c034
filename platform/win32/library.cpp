#include "platform/library.h"

#include <windows.h>

#include "platform/system_error.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

thread_local std::string s_error;  // of this thread's last load

// "X:\..." or "\\server\...": a path that names one file whatever the
// current drive and directory are.
bool fully_qualified(const char* path)
{
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
                       separator(path[2]);
    return drive || (separator(path[0]) && separator(path[1]));
}

}  // namespace

Library load_library(const char* path)
{
    // A library given by its full path finds the libraries it imports in its
    // own folder, and never in the current directory.
    const std::wstring wide_path = widen(path);
    const Library lib{fully_qualified(path)
                          ? LoadLibraryExW(wide_path.c_str(), nullptr,
                                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
                          : LoadLibraryW(wide_path.c_str())};
    const DWORD error = GetLastError();
    s_error = lib ? std::string() : system_error_text(error);
    SetLastError(error);  // the caller may still ask
    return lib;
}

std::string library_error_text()
{
    return s_error;
}

void* library_symbol(Library lib, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib.os_handle), name));
}

}  // namespace platform
