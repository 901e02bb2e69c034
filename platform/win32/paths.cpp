#include "platform/paths.h"

#include <cstring>
#include <windows.h>
#include <shlwapi.h>

namespace platform {
namespace {

// The module that holds this code: the program, or the DLL it is linked into.
HMODULE own_module()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&own_module), &module);
    return module;
}

}  // namespace

std::string module_path()
{
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(own_module(), path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string current_dir()
{
    const DWORD size = GetCurrentDirectoryA(0, nullptr);
    if (size == 0) {
        return {};
    }
    std::string dir(size, '\0');
    const DWORD n = GetCurrentDirectoryA(size, dir.data());
    if (n == 0 || n >= size) {
        return {};
    }
    dir.resize(n);
    return dir;
}

std::optional<std::string> get_env(const char* name)
{
    std::string value(64, '\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);
    }
}

bool expand_env(std::string_view text, std::size_t max_chars, std::string& out)
{
    const std::string source(text);
    // One character of room beyond the limit: the ANSI call may ask for one
    // more than it stores, and a result that reaches into it is too long.
    std::string result(max_chars + 2, '\0');
    const DWORD n = ExpandEnvironmentStringsA(source.c_str(), result.data(), static_cast<DWORD>(result.size()));
    if (n == 0 || n > result.size()) {
        return false;
    }
    result.resize(std::strlen(result.c_str()));
    if (result.size() > max_chars) {
        return false;
    }
    out = std::move(result);
    return true;
}

bool path_is_relative(std::string_view path)
{
    return PathIsRelativeA(std::string(path).c_str()) != FALSE;
}

}  // namespace platform
