// The Windows part of platform/thread.h:
// threads that can be waited for with a time-out.
#include "platform/thread.h"

#include <memory>
#include <windows.h>

namespace platform {
namespace {

struct ThreadStart {
    ThreadRoutine routine;
    void* arg;
};

DWORD WINAPI run_thread(void* param)
{
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
    return start->routine(start->arg);
}

}  // namespace

Thread start_thread(ThreadRoutine routine, void* arg, std::uint32_t* id, unsigned* error)
{
    auto start = std::make_unique<ThreadStart>(ThreadStart{routine, arg});
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, run_thread, start.get(), 0, &tid);
    if (!thread) {
        *error = GetLastError();
        return {};
    }
    static_cast<void>(start.release());  // run_thread owns it now
    *id = tid;
    return Thread{thread};
}

bool wait_thread(Thread thread, unsigned ms)
{
    return WaitForSingleObject(thread.os_handle, ms) == WAIT_OBJECT_0;
}

bool terminate_thread(Thread thread, unsigned* error)
{
    if (!TerminateThread(thread.os_handle, 0)) {
        *error = GetLastError();
        return false;
    }
    return true;
}

std::uintptr_t thread_handle_value(Thread thread)
{
    return reinterpret_cast<std::uintptr_t>(thread.os_handle);
}

}  // namespace platform
