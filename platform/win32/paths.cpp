#include "platform/paths.h"

#include <cstdio>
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

// The program's path through the wide call, whatever its length.
std::wstring module_path_wide()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(own_module(), path.data(), static_cast<DWORD>(path.size()));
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

// The text in the ANSI code page; false when a character has no form there
// (never a best-fit look-alike, which would name another file).
bool to_ansi(const std::wstring& text, std::string& out)
{
    if (text.empty()) {
        out.clear();
        return true;
    }
    const int length = static_cast<int>(text.size());
    BOOL lossy = FALSE;
    const int size =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), length, nullptr, 0, nullptr, &lossy);
    if (size <= 0 || lossy) {
        return false;
    }
    out.assign(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), length, out.data(), size, nullptr, nullptr);
    return true;
}

}  // namespace

std::string module_path()
{
    const std::wstring path = module_path_wide();
    std::string narrow;
    if (path.empty() || to_ansi(path, narrow)) {
        return narrow;
    }
    const DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
    std::wstring short_path(size, L'\0');
    const DWORD n = size == 0 ? 0 : GetShortPathNameW(path.c_str(), short_path.data(), size);
    if (n == 0 || n >= size) {
        return {};
    }
    short_path.resize(n);
    return to_ansi(short_path, narrow) ? narrow : std::string();
}

std::string module_path_for_log()
{
    std::string text;
    for (const wchar_t c : module_path_wide()) {
        std::string one;
        if (to_ansi(std::wstring(1, c), one)) {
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

bool path_is_full(std::string_view path)
{
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    const bool drive = path.size() > 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && separator(path[2]);
    return drive || (path.size() > 1 && separator(path[0]) && separator(path[1]));
}

}  // namespace platform
