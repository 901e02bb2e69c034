#include "platform/clock.h"
#include "platform/signals.h"

#include <atomic>
#include <csignal>
#include <utility>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::uint32_t s_main_thread = 0;

// Exits with the signal number when the handler runs off the main thread.
void exit_with_signal(int signal)
{
    _exit(platform::thread_id() == s_main_thread ? 1 : signal);
}

std::atomic<bool> s_first_began{false};

// As the shutdown does when it hangs: never returns.
void hang(int)
{
    s_first_began = true;
    for (;;) {
        platform::sleep_ms(1000);
    }
}

int s_second = 0;

// A forced end that first sends a burst of ending signals: none of them may
// end the process or start another forced end.
void burst_then_exit(int signal)
{
    for (int i = 0; i < 20; ++i) {
        kill(getpid(), i % 2 == 0 ? SIGINT : SIGTERM);
        kill(getpid(), s_second);
    }
    platform::sleep_ms(200);  // a window for any of them to end the process
    _exit(100 + signal % 100);
}

[[noreturn]] void wait_forever()
{
    for (;;) {
        platform::sleep_ms(1000);
    }
}

TEST(ShutdownSignalsDeathTest, EveryEndingSignalRunsTheHandlerOnAnotherThread)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPWR, SIGALRM, SIGXCPU, SIGXFSZ, SIGIO,
                       SIGSTKFLT, SIGRTMIN + 1, SIGRTMAX}) {
        EXPECT_EXIT(
            {
                s_main_thread = platform::thread_id();
                platform::route_shutdown_signals(exit_with_signal, nullptr, exit_with_signal);
                kill(getpid(), signal);
                wait_forever();
            },
            testing::ExitedWithCode(signal), "")
            << signal;
    }
}

// SIGHUP then SIGINT, and the other pairs that ended pellomar half-way.
TEST(ShutdownSignalsDeathTest, ASecondEndingSignalForcesTheEndAndLaterOnesAreTakenToo)
{
    for (auto [first, second] : {std::pair{SIGHUP, SIGINT}, std::pair{SIGTERM, SIGUSR1}, std::pair{SIGINT, SIGINT},
                                 std::pair{SIGQUIT, SIGRTMAX}}) {
        EXPECT_EXIT(
            {
                s_second = second;
                platform::route_shutdown_signals(hang, nullptr, burst_then_exit);
                kill(getpid(), first);
                // Two of the same kind, both pending, would be one.
                for (int waited = 0; !s_first_began && waited < 5000; waited += 5) {
                    platform::sleep_ms(5);
                }
                kill(getpid(), second);
                wait_forever();
            },
            testing::ExitedWithCode(100 + second % 100), "")
            << first << " then " << second;
    }
}

TEST(ShutdownSignalsDeathTest, ABrokenPipeDoesNotEndTheProcess)
{
    EXPECT_EXIT(
        {
            platform::route_shutdown_signals(hang, nullptr, hang);
            kill(getpid(), SIGPIPE);
            platform::sleep_ms(200);
            _exit(7);
        },
        testing::ExitedWithCode(7), "");
}

}  // namespace
