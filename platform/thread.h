// Threads that can be waited for with a time-out and, as a last resort,
// ended from outside.
#pragma once

#include <cstdint>

namespace platform {

// A started thread: the system's thread handle on Windows, a record of ours
// on POSIX; empty (os_handle null) when none was started.
struct Thread {
    void* os_handle = nullptr;
    explicit operator bool() const { return os_handle != nullptr; }
};
using ThreadRoutine = unsigned (*)(void* arg);

// Starts a thread with default security and stack; null on failure, with
// error holding the system error code.
Thread start_thread(ThreadRoutine routine, void* arg, std::uint32_t* id, unsigned* error);

// Waits up to ms milliseconds; true when the thread has ended.
bool wait_thread(Thread thread, unsigned ms);

// Ends the thread at once with exit code 0; false (error set) on failure.
bool terminate_thread(Thread thread, unsigned* error);

// A number that identifies the thread handle in log lines.
std::uintptr_t thread_handle_value(Thread thread);

}  // namespace platform
