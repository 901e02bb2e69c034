// The Windows part of platform/system_error.h:
// the system's error codes as text.
#include "platform/system_error.h"

#include <cstdio>
#include <windows.h>

#include "platform/win32/wide.h"

namespace platform {

std::string system_error_text(unsigned long code)
{
    char number[32];
    std::snprintf(number, sizeof number, "error 0x%08lX", code);
    std::string text(number);
    wchar_t* message = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    if (length > 0 && message != nullptr) {
        std::string body = narrow(std::wstring_view(message, length));
        while (!body.empty() && (body.back() == '\r' || body.back() == '\n' || body.back() == ' ')) {
            body.pop_back();
        }
        text += ": " + body;
    }
    LocalFree(message);
    return text;
}

}  // namespace platform
