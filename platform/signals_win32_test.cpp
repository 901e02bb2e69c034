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
std::atomic<int> s_forced_signal{0};
std::atomic<DWORD> s_forced_thread{0};

// As the shutdown does, none of them returns.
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

void record_forced(int signal)
{
    s_forced_thread = GetCurrentThreadId();
    s_forced_signal = signal;
    for (;;) {
        Sleep(1000);
    }
}

// Polls until the value is set, for at most 5 s.
bool set_within(const std::atomic<DWORD>& value)
{
    for (int waited = 0; waited < 5000; waited += 10) {
        if (value != 0) {
            return true;
        }
        platform::sleep_ms(10);
    }
    return false;
}

DWORD WINAPI end_session_message(void* ending)
{
    platform::session_window_proc(nullptr, WM_ENDSESSION, reinterpret_cast<WPARAM>(ending), 0);
    return 0;
}

// The status says what went wrong: 0 is all well.
TEST(ConsoleEventsDeathTest, CtrlBreakEndsOnAThreadOfItsOwnAndASecondCtrlCForcesTheEnd)
{
    EXPECT_EXIT(
        {
            platform::route_shutdown_signals(record_signal, record_event, record_forced);
            if (platform::console_event(CTRL_BREAK_EVENT) != TRUE) {
                std::_Exit(1);
            }
            if (!set_within(s_thread) || s_thread == GetCurrentThreadId() || s_signal != 21) {
                std::_Exit(2);
            }
            if (platform::console_event(CTRL_C_EVENT) != TRUE) {
                std::_Exit(3);
            }
            if (!set_within(s_forced_thread) || s_forced_thread == GetCurrentThreadId() || s_forced_signal != 2) {
                std::_Exit(4);
            }
            // A third changes nothing, and is not left to the system either.
            s_forced_thread = 0;
            if (platform::console_event(CTRL_C_EVENT) != TRUE) {
                std::_Exit(5);
            }
            platform::sleep_ms(200);
            std::_Exit(s_forced_thread == 0 ? 0 : 6);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ConsoleEventsDeathTest, ALogOffEventIsNoEnd)
{
    EXPECT_EXIT(
        {
            platform::route_shutdown_signals(record_signal, record_event, record_forced);
            if (platform::console_event(CTRL_LOGOFF_EVENT) != TRUE) {
                std::_Exit(1);
            }
            platform::sleep_ms(200);  // a window for a wrong end to begin
            std::_Exit(s_thread == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SessionWindowDeathTest, OnlyAnEndOfTheSessionThatHappensEndsPellomar)
{
    EXPECT_EXIT(
        {
            platform::route_shutdown_signals(record_signal, record_event, record_forced);
            // The query may still be cancelled by another program, as may
            // the end that then says so.
            if (platform::session_window_proc(nullptr, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) != TRUE ||
                platform::session_window_proc(nullptr, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF) != 0) {
                std::_Exit(1);
            }
            platform::sleep_ms(200);
            if (s_thread != 0) {
                std::_Exit(2);
            }
            // The end that happens: the window's thread waits in it for
            // the end, which runs on another thread.
            const HANDLE caller =
                CreateThread(nullptr, 0, end_session_message, reinterpret_cast<void*>(TRUE), 0, nullptr);
            if (caller == nullptr || !set_within(s_thread) || s_thread == GetThreadId(caller) ||
                std::strcmp(s_event.load(), "WM_ENDSESSION") != 0) {
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SessionWindow, ALogOffInSessionZeroIsAnotherUsersAndNoEnd)
{
    struct Case {
        WPARAM ending;
        LPARAM how;
        DWORD session;
        bool ends;
    };
    for (const Case& c : {
             Case{TRUE, 0, 1, true},                    // shutdown
             Case{TRUE, ENDSESSION_LOGOFF, 1, true},    // the user's log-off
             Case{TRUE, 0, 0, true},                    // shutdown, under a service
             Case{TRUE, ENDSESSION_LOGOFF, 0, false},   // some user's log-off, under a service
             Case{TRUE, ENDSESSION_CRITICAL, 0, true},  // a forced shutdown
             Case{FALSE, 0, 1, false},                  // cancelled
             Case{FALSE, ENDSESSION_LOGOFF, 0, false},
         }) {
        EXPECT_EQ(platform::session_ends(c.ending, c.how, c.session), c.ends)
            << c.ending << " " << c.how << " session " << c.session;
    }
}

}  // namespace
