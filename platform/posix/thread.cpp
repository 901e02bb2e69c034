// The POSIX part of platform/thread.h:
// threads that can be waited for with a time-out.
#include "platform/thread.h"

#include <ctime>
#include <list>
#include <mutex>
#include <pthread.h>
#include <semaphore>
#include <unistd.h>

namespace platform {
namespace {

// What a Thread stands for. Like a thread handle it lives for the rest of
// the process: s_threads owns every record.
struct ThreadRecord {
    ThreadRecord(ThreadRoutine r, void* a) : routine(r), arg(a) {}
    pthread_t thread{};
    ThreadRoutine routine;
    void* arg;
    std::uint32_t id = 0;
    std::binary_semaphore started{0};
    bool joined = false;
};

std::mutex s_threads_lock;
std::list<ThreadRecord> s_threads;

void* run_thread(void* param)
{
    auto* record = static_cast<ThreadRecord*>(param);
    record->id = static_cast<std::uint32_t>(gettid());
    ThreadRoutine routine = record->routine;
    void* arg = record->arg;
    record->started.release();
    routine(arg);
    return nullptr;
}

}  // namespace

Thread start_thread(ThreadRoutine routine, void* arg, std::uint32_t* id, unsigned* error)
{
    std::list<ThreadRecord>::iterator record;
    {
        const std::lock_guard lock(s_threads_lock);
        record = s_threads.emplace(s_threads.end(), routine, arg);
    }
    const int rc = pthread_create(&record->thread, nullptr, run_thread, &*record);
    if (rc != 0) {
        const std::lock_guard lock(s_threads_lock);
        s_threads.erase(record);
        *error = static_cast<unsigned>(rc);
        return {};
    }
    record->started.acquire();
    *id = record->id;
    return Thread{&*record};
}

bool wait_thread(Thread thread, unsigned ms)
{
    auto* record = static_cast<ThreadRecord*>(thread.os_handle);
    if (record->joined) {
        return true;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    record->joined = pthread_clockjoin_np(record->thread, nullptr, CLOCK_MONOTONIC, &deadline) == 0;
    return record->joined;
}

// Cancellation ends the thread at its next cancellation point (any blocking
// wait or read), which for a waiting thread is at once.
bool terminate_thread(Thread thread, unsigned* error)
{
    auto* record = static_cast<ThreadRecord*>(thread.os_handle);
    if (record->joined) {
        return true;
    }
    const int rc = pthread_cancel(record->thread);
    if (rc != 0) {
        *error = static_cast<unsigned>(rc);
        return false;
    }
    return true;
}

std::uintptr_t thread_handle_value(Thread thread)
{
    return reinterpret_cast<std::uintptr_t>(thread.os_handle);
}

}  // namespace platform
