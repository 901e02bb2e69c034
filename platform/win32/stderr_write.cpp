// The Windows part of platform/stderr_write.h:
// standard error written with the system's own calls.
#include "platform/stderr_write.h"

#include <string>
#include <windows.h>

namespace platform {

bool write_stderr(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            bytes += '\r';
        }
        bytes += c;
    }
    const HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0) {
            return false;
        }
        rest.remove_prefix(written);
    }
    return true;
}

}  // namespace platform
