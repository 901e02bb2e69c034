#include "platform/clock.h"

#include <ctime>
#include <windows.h>

namespace platform {

// The runtime library's clock counts the wall time since the process started.
std::int64_t process_clock_ms()
{
    return std::int64_t{std::clock()} * 1000 / CLOCKS_PER_SEC;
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
