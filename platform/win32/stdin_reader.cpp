// The Windows part of platform/stdin_reader.h:
// line reads from standard input that another thread can cancel.
#include "platform/stdin_reader.h"
#include "platform/stdin_reader_internal.h"

#include <atomic>
#include <cstdio>
#include <io.h>
#include <mutex>
#include <windows.h>

namespace platform {
namespace {

std::atomic<bool> s_cancelled{false};

// The thread that reads standard input, for CancelSynchronousIo; opened by
// its first read and held for the life of the process.
std::mutex s_reader_lock;
HANDLE s_reader_thread = nullptr;

void note_reader_thread()
{
    const std::lock_guard lock(s_reader_lock);
    if (s_reader_thread == nullptr) {
        s_reader_thread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    }
}

}  // namespace

// Reads the handle itself, never through the runtime library's text mode,
// where a 0x1A byte is the end of input for good.
long read_stdin_bytes(char* buf, std::size_t size)
{
    note_reader_thread();
    if (s_cancelled) {
        return -1;
    }
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(size), &got, nullptr)) {
        const DWORD error = GetLastError();
        return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
    }
    if (s_cancelled) {
        return -1;
    }
    return static_cast<long>(got);
}

// Cancels the pending read on the standard input device and on the handle
// behind the runtime library's stdin (normally the same one), and the
// reading thread's synchronous read. A cancel that lands just before the
// reader's ReadFile finds nothing to cancel; the caller repeats it until the
// reader has ended. (Wine releases a read only on a pipe that it made
// itself.)
void cancel_stdin_read()
{
    s_cancelled = true;
    CancelIoEx(GetStdHandle(STD_INPUT_HANDLE), nullptr);
    CancelIoEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin))), nullptr);
    const std::lock_guard lock(s_reader_lock);
    if (s_reader_thread != nullptr) {
        CancelSynchronousIo(s_reader_thread);
    }
}

}  // namespace platform
