// The Windows part of platform/clock.h: clocks and ids.
#include "platform/clock.h"

#include <ctime>
#include <windows.h>

namespace platform {
namespace {

std::int64_t filetime_ms(const FILETIME& time)
{
    return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime) / 10000);
}

// The tick count at the creation of the process: the wall clock is read once,
// at the first call, for the time the process ran before it.
std::int64_t process_start_ticks()
{
    const std::int64_t ticks = static_cast<std::int64_t>(GetTickCount64());
    FILETIME created, exited, kernel, user, now;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return ticks;
    }
    GetSystemTimeAsFileTime(&now);
    const std::int64_t ran = filetime_ms(now) - filetime_ms(created);
    return ran > 0 && ran < ticks ? ticks - ran : ticks;
}

}  // namespace

// A monotonic 64-bit count: it neither wraps nor follows changes of the clock.
std::int64_t process_clock_ms()
{
    static const std::int64_t start = process_start_ticks();
    return static_cast<std::int64_t>(GetTickCount64()) - start;
}

CalendarTime system_time_utc()
{
    SYSTEMTIME st;
    GetSystemTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

std::int64_t unix_time_s()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::uint32_t thread_id()
{
    return GetCurrentThreadId();
}

std::uint32_t process_id()
{
    return GetCurrentProcessId();
}

void sleep_ms(unsigned ms)
{
    Sleep(ms);
}

}  // namespace platform
