// The POSIX part of platform/clock.h: clocks and ids.
#include "platform/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/types.h>
#include <unistd.h>

#include "platform/unique_file.h"

namespace platform {
namespace {

std::int64_t boot_clock_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Field 22 of /proc/self/stat: the start of the process in clock ticks
// since boot, on the same clock as CLOCK_BOOTTIME. Falls back to the time
// of the first call when the file cannot be read.
std::int64_t process_start_ms()
{
    const UniqueFile f(std::fopen("/proc/self/stat", "r"));
    if (!f) {
        return boot_clock_ms();
    }
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f.get());
    buf[n] = 0;
    // The command name (field 2) may hold blanks and parentheses; fields 3
    // to 21 follow its last ')'.
    const char* p = std::strrchr(buf, ')');
    unsigned long long ticks = 0;
    if (!p || std::sscanf(p + 1, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                          &ticks) != 1) {
        return boot_clock_ms();
    }
    const auto hz = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    return static_cast<std::int64_t>(ticks * 1000 / hz);
}

}  // namespace

std::int64_t process_clock_ms()
{
    static const std::int64_t start = process_start_ms();
    return boot_clock_ms() - start;
}

CalendarTime system_time_utc()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::int64_t unix_time_s()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::uint32_t thread_id()
{
    return static_cast<std::uint32_t>(gettid());
}

std::uint32_t process_id()
{
    return static_cast<std::uint32_t>(getpid());
}

void sleep_ms(unsigned ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
