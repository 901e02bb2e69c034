// Clocks and ids.
#pragma once

#include <cstdint>

namespace platform {

struct CalendarTime {
    int year, month, day, hour, minute, second;
};

// Milliseconds since the process started.
std::int64_t process_clock_ms();

// The current calendar time in UTC.
CalendarTime system_time_utc();

// Whole seconds since 1970-01-01 UTC.
std::int64_t unix_time_s();

// The system's id of the calling thread.
std::uint32_t thread_id();

// The system's id of this process.
std::uint32_t process_id();

// Sleeps the calling thread.
void sleep_ms(unsigned ms);

}  // namespace platform
