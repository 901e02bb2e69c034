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
    // The clock follows the time slept; a loaded machine (and Wine's tick
    // count, which its server updates) may lag, so it is given some seconds.
    bool advanced = false;
    for (int slept = 0; slept < 5000 && !advanced; slept += 10) {
        platform::sleep_ms(10);
        advanced = platform::process_clock_ms() - first >= 45;
    }
    EXPECT_TRUE(advanced);
}

}  // namespace
