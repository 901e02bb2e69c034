// The console's and the hidden window's entries, called as the system calls
// them (under Wine no console sends these events to a test).
#include "platform/signals.h"
#include "platform/win32/signals_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

std::atomic<int> s_signal{0};
std::atomic<const char*> s_event{nullptr};
std::atomic<DWORD> s_thread{0};

// As the shutdown does, neither returns.
void record_signal(int signal)
{
    s_thread = GetCurrentThreadId();
    s_signal = signal;
    for (;;) {
        Sleep(1000);
    }
}

void record_event(const char* event)
{
    s_thread = GetCurrentThreadId();
    s_event = event;
    for (;;) {
        Sleep(1000);
    }
}

// Polls until the handler has run, for at most 5 s.
bool handler_ran()
{
    for (int waited = 0; waited < 5000; waited += 10) {
        if (s_thread != 0) {
            return true;
        }
        platform::sleep_ms(10);
    }
    return false;
}

// The status says what went wrong: 0 is all well.
TEST(ConsoleEventsDeathTest, CtrlBreakEndsOnAThreadOfItsOwnAndASecondCtrlCIsLeftToTheSystem)
{
    EXPECT_EXIT(
        {
            platform::route_shutdown_signals(record_signal, record_event);
            if (platform::console_event(CTRL_BREAK_EVENT) != TRUE) {
                std::_Exit(1);
            }
            if (!handler_ran() || s_thread == GetCurrentThreadId() || s_signal != 21) {
                std::_Exit(2);
            }
            // The system's default handler, next in line, ends the process.
            std::_Exit(platform::console_event(CTRL_C_EVENT) == FALSE ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ConsoleEventsDeathTest, TheQueryForALogOffBeginsTheEnd)
{
    EXPECT_EXIT(
        {
            platform::route_shutdown_signals(record_signal, record_event);
            if (platform::session_window_proc(nullptr, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) != TRUE) {
                std::_Exit(1);
            }
            if (!handler_ran() || s_thread == GetCurrentThreadId() ||
                std::strcmp(s_event.load(), "WM_QUERYENDSESSION") != 0) {
                std::_Exit(2);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
