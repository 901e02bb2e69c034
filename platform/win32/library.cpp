// The Windows part of platform/library.h: dynamic loading.
#include "platform/library.h"

#include <windows.h>

#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

thread_local std::string s_error;  // of this thread's last load

}  // namespace

Library load_library(const char* path)
{
    // A library given by its full path finds the libraries it imports as
    // in any other program: in its own folder, the system folders and the
    // folders of PATH; never in the current directory, which the process
    // took out of every search (search_libraries_in_safe_folders). This
    // flag is understood by every version of Windows.
    const std::wstring wide_path = widen(path);
    const Library lib{path_is_full(path) ? LoadLibraryExW(wide_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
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
