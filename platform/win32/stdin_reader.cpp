#include "platform/stdin_reader.h"

#include <atomic>
#include <cstdio>
#include <io.h>
#include <windows.h>

namespace platform {
namespace {

std::atomic<bool> s_cancelled{false};

}  // namespace

bool read_stdin_line(char* buf, std::size_t size)
{
    if (size == 0)
        return false;
    if (s_cancelled || !std::fgets(buf, static_cast<int>(size), stdin)) {
        buf[0] = 0;
        return false;
    }
    return true;
}

// Cancels the pending read on the standard input device, then on the handle
// behind the runtime library's stdin (normally the same one).
void cancel_stdin_read()
{
    s_cancelled = true;
    CancelIoEx(GetStdHandle(STD_INPUT_HANDLE), nullptr);
    CancelIoEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin))), nullptr);
}

}  // namespace platform
