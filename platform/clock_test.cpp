#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

// Counted from the start of this process, never backwards, and in step with
// the time slept.
TEST(ProcessClock, CountsMonotonicallyFromTheProcessStart)
{
    const std::int64_t first = platform::process_clock_ms();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 10 * 60 * 1000) << "this test process has not run for ten minutes";
    std::int64_t last = first;
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t now = platform::process_clock_ms();
        ASSERT_GE(now, last);
        last = now;
    }
    platform::sleep_ms(50);
    EXPECT_GE(platform::process_clock_ms() - first, 45);
}

}  // namespace
