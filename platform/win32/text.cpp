// The Windows part of platform/text.h:
// where text enters or leaves the program in another form than UTF-8.
#include "platform/text.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "platform/win32/wide.h"

namespace platform {
namespace {

std::wstring to_utf16(UINT code_page, std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(code_page, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), length, wide.data(), size);
    return wide;
}

std::string from_utf16(UINT code_page, std::wstring_view wide)
{
    if (wide.empty()) {
        return {};
    }
    const int length = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(code_page, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
    return text;
}

struct ArgvFreer {
    void operator()(LPWSTR* argv) const { LocalFree(argv); }
};

}  // namespace

std::wstring widen(std::string_view utf8)
{
    return to_utf16(CP_UTF8, utf8);
}

std::string narrow(std::wstring_view wide)
{
    return from_utf16(CP_UTF8, wide);
}

std::string ansi_to_utf8(std::string_view ansi)
{
    return narrow(to_utf16(CP_ACP, ansi));
}

std::string utf8_to_ansi(std::string_view utf8)
{
    return from_utf16(CP_ACP, widen(utf8));
}

std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    int count = 0;
    const std::unique_ptr<LPWSTR, ArgvFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::string> arguments;
    if (!wide) {
        // No memory for the split: the runtime's ANSI arguments.
        arguments.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) {
            arguments.push_back(ansi_to_utf8(argv[i]));
        }
        return arguments;
    }
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(narrow(wide.get()[i]));
    }
    return arguments;
}

std::filesystem::path file_path(const std::string& utf8)
{
    return std::filesystem::path(widen(utf8));
}

std::FILE* open_file(const std::string& path, const char* mode)
{
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

}  // namespace platform
