// The Windows part of platform/paths.h: program file, folders and environment.
#include "platform/paths.h"

#include <cstdio>
#include <windows.h>
#include <shlwapi.h>

#include "platform/win32/wide.h"

namespace platform {
namespace {

// The module that holds this code: the program, or the DLL it is linked into.
HMODULE own_module()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_module), &module);
    return module;
}

// The character in the ANSI code page; false when it has no form there
// (never a best-fit look-alike).
bool to_ansi(wchar_t c, std::string& out)
{
    char bytes[8];
    BOOL lossy = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &c, 1, bytes, sizeof bytes, nullptr, &lossy);
    if (size <= 0 || lossy) {
        return false;
    }
    out.assign(bytes, static_cast<std::size_t>(size));
    return true;
}

}  // namespace

std::string module_path()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(own_module(), path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            return narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

std::string path_for_log(std::string_view path)
{
    std::string text;
    for (const wchar_t c : widen(path)) {
        std::string one;
        if (to_ansi(c, one)) {
            text += one;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            text += escaped;
        }
    }
    return text;
}

std::string current_dir()
{
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) {
        return {};
    }
    std::wstring dir(size, L'\0');
    const DWORD n = GetCurrentDirectoryW(size, dir.data());
    if (n == 0 || n >= size) {
        return {};
    }
    dir.resize(n);
    return narrow(dir);
}

std::optional<std::string> get_env(const char* name)
{
    const std::wstring wide_name = widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.resize(n);
    }
}

bool expand_env(std::string_view text, std::size_t max_chars, std::string& out)
{
    const std::wstring source = widen(text);
    // The wide call counts UTF-16 units, the limit UTF-8 bytes: expand in
    // full, then measure the UTF-8 result.
    DWORD size = ExpandEnvironmentStringsW(source.c_str(), nullptr, 0);
    if (size == 0) {
        return false;
    }
    std::wstring result(size, L'\0');
    const DWORD n = ExpandEnvironmentStringsW(source.c_str(), result.data(), size);
    if (n == 0 || n > size) {
        return false;
    }
    result.resize(n - 1);  // without the terminating NUL
    std::string expanded = narrow(result);
    if (expanded.size() > max_chars) {
        return false;
    }
    out = std::move(expanded);
    return true;
}

bool path_is_relative(std::string_view path)
{
    return PathIsRelativeW(widen(path).c_str()) != FALSE;
}

bool path_is_full(std::string_view path)
{
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    const bool drive = path.size() > 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && separator(path[2]);
    return drive || (path.size() > 1 && separator(path[0]) && separator(path[1]));
}

}  // namespace platform
