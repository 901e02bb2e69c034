#include "platform/clock.h"
#include "platform/thread.h"

#include <atomic>

#include <gtest/gtest.h>

namespace {

struct Gate {
    std::atomic<bool> open{false};
    std::atomic<std::uint32_t> seen_id{0};
};

unsigned wait_at_gate(void* arg)
{
    auto* gate = static_cast<Gate*>(arg);
    gate->seen_id = platform::thread_id();
    while (!gate->open) {
        platform::sleep_ms(1);
    }
    return 0;
}

unsigned sleep_forever(void*)
{
    for (;;) {
        platform::sleep_ms(1000);
    }
}

TEST(Thread, WaitTimesOutWhileTheThreadRunsAndSucceedsOnceItEnded)
{
    Gate gate;
    std::uint32_t id = 0;
    unsigned error = 0;
    platform::Thread thread = platform::start_thread(wait_at_gate, &gate, &id, &error);
    ASSERT_TRUE(thread) << error;
    EXPECT_FALSE(platform::wait_thread(thread, 50));
    gate.open = true;
    EXPECT_TRUE(platform::wait_thread(thread, 5000));
    EXPECT_TRUE(platform::wait_thread(thread, 0));
    EXPECT_EQ(id, gate.seen_id);
    EXPECT_NE(id, platform::thread_id());
}

TEST(Thread, TerminateEndsAThreadThatNeverReturns)
{
    std::uint32_t id = 0;
    unsigned error = 0;
    platform::Thread thread = platform::start_thread(sleep_forever, nullptr, &id, &error);
    ASSERT_TRUE(thread) << error;
    EXPECT_FALSE(platform::wait_thread(thread, 20));
    EXPECT_TRUE(platform::terminate_thread(thread, &error)) << error;
    EXPECT_TRUE(platform::wait_thread(thread, 5000));
}

}  // namespace
