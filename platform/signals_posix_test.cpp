#include "platform/clock.h"
#include "platform/signals.h"

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::uint32_t s_main_thread = 0;

// Exits with the signal number when the handler runs off the main thread.
void exit_with_signal(int signal)
{
    _exit(platform::thread_id() == s_main_thread ? 1 : signal);
}

void interrupt_again(int)
{
    kill(getpid(), SIGINT);
    platform::sleep_ms(5000);
    _exit(0);
}

TEST(ShutdownSignalsDeathTest, RunTheHandlerOnAnotherThread)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        EXPECT_EXIT(
            {
                s_main_thread = platform::thread_id();
                platform::route_shutdown_signals(exit_with_signal, nullptr);
                kill(getpid(), signal);
                for (;;) {
                    platform::sleep_ms(1000);
                }
            },
            testing::ExitedWithCode(signal), "")
            << signal;
    }
}

TEST(ShutdownSignalsDeathTest, ASecondInterruptDuringTheHandlerEndsTheProcess)
{
    EXPECT_EXIT(
        {
            platform::route_shutdown_signals(interrupt_again, nullptr);
            kill(getpid(), SIGINT);
            for (;;) {
                platform::sleep_ms(1000);
            }
        },
        testing::KilledBySignal(SIGINT), "");
}

}  // namespace
