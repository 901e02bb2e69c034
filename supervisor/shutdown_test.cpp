#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certprop/certprop.h"
#include "devicewatch/card.h"
#include "devicewatch/device_state.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/stdin_reader.h"
#include "platform/thread.h"
#include "supervisor/server_pids.h"
#include "supervisor/servers.h"
#include "supervisor/shutdown.h"
#include "supervisor/shutdown_internal.h"
#include "testsupport/recording_log.h"

std::timed_mutex s_state_lock;
std::atomic<int> s_reader_stop;
platform::Thread s_hThread;
std::uint32_t s_thread_id;

namespace {

std::mutex g_trace_lock;
std::vector<std::string> g_trace;
bool g_echo;                // also write every message to standard error
bool g_reader_ends = true;  // wait_thread's answer
bool g_terminate_works = true;
std::atomic<int> g_shutdowns;  // first messages logged
std::atomic<bool> g_in_change_vreader;
int g_change_vreader_ms;        // how long change_vreader takes
bool g_removal_in_time = true;  // remove_certificates_within's answer

void trace(const std::string& event)
{
    std::lock_guard<std::mutex> lock(g_trace_lock);
    if (g_echo) {
        std::fprintf(stderr, "%s\n", event.c_str());
    }
    g_trace.push_back(event);
}

}  // namespace

namespace {

// Every log line goes into the trace, in order with the other events.
void trace_log_line(const LoggedLine& line)
{
    if (line.text.find("Interrupted by signal") != std::string::npos) {
        ++g_shutdowns;
    }
    trace(std::to_string(line.level) + " " + line.text);
}

}  // namespace

int change_vreader(int flag)
{
    g_in_change_vreader = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_change_vreader_ms));
    trace("change_vreader(" + std::to_string(flag) + ")");
    return 0;
}

void token_export_stop()
{
    trace("token_export_stop");
}

void stop_imports()
{
    trace("stop_imports");
}

bool remove_certificates_within(unsigned wait_ms)
{
    trace("remove_certificates_within(" + std::to_string(wait_ms) + ")");
    return g_removal_in_time;
}

int card_disconnect()
{
    trace("card_disconnect");
    return 1;
}

void terminate_server(std::uint32_t pid)
{
    trace("terminate_server(" + std::to_string(pid) + ")");
}
void close_job()
{
    trace("close_job");
}

namespace platform {

void net_cleanup()
{
    trace("net_cleanup");
}
void cancel_stdin_read()
{
    trace("cancel_stdin_read reader_stop=" + std::to_string(s_reader_stop));
}
std::uintptr_t thread_handle_value(Thread thread)
{
    return reinterpret_cast<std::uintptr_t>(thread.os_handle);
}

bool wait_thread(Thread, unsigned ms)
{
    trace("wait_thread(" + std::to_string(ms) + ")");
    return g_reader_ends;
}

bool terminate_thread(Thread, unsigned* error)
{
    trace("terminate_thread");
    *error = 5;
    return g_terminate_works;
}

void sleep_ms(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform

namespace {

class ShutdownTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_trace.clear();
        clear_logged_lines();
        set_log_observer(trace_log_line);
        g_reader_ends = true;
        g_terminate_works = true;
        g_change_vreader_ms = 0;
        g_shutdowns = 0;
        g_in_change_vreader = false;
        s_reader_stop = 0;
        s_hThread = platform::Thread{reinterpret_cast<void*>(std::uintptr_t{0xab})};
        s_thread_id = 77;
        g_altscard_server_pid = 11;
        g_tc_server_pid = 0;
    }
};

constexpr unsigned kLockWaitMs = 5000;

const std::vector<std::string> kServerSteps = {
    "3 ** EXIT ** pellomar: SIGTERM g_altscard_server_pid=11",
    "terminate_server(11)",
    "3 ** EXIT ** pellomar: SIGTERM g_altscard_server_pid=11: res=0",
    "3 ** EXIT ** pellomar: SIGTERM g_tc_server_pid=0",
    "terminate_server(0)",
    "3 ** EXIT ** pellomar: SIGTERM g_tc_server_pid=0: res=0",
    "close_job",
};

// The first line of an orderly end by a signal.
std::string interrupted_by(int signal)
{
    return "3 ** EXIT ** pellomar: Interrupted by signal: " + std::to_string(signal) +
           "; g_altscard_server_pid=11, g_tc_server_pid=0";
}

std::vector<std::string> with_servers(std::vector<std::string> steps)
{
    steps.insert(steps.end(), kServerSteps.begin(), kServerSteps.end());
    return steps;
}

TEST_F(ShutdownTest, AReaderThatEndsIsWaitedFor)
{
    EXPECT_FALSE(shutdown_steps(2, kLockWaitMs));
    EXPECT_EQ(g_trace, with_servers({
                           interrupted_by(2),
                           "net_cleanup",
                           "stop_imports",
                           "change_vreader(0)",
                           "token_export_stop",
                           "card_disconnect",
                           "cancel_stdin_read reader_stop=1",
                           "wait_thread(20)",
                           "3 ** EXIT ** pellomar: SIGTERM s_hThread=0x000000ab exited...",
                       }));
}

TEST_F(ShutdownTest, AReaderThatDoesNotEndIsTerminated)
{
    // The cancel is repeated every 20 ms for 500 ms, then the reader is
    // terminated.
    g_reader_ends = false;
    EXPECT_TRUE(shutdown_steps(15, kLockWaitMs));
    std::vector<std::string> reader;
    for (int i = 0; i < 25; ++i) {
        reader.push_back("cancel_stdin_read reader_stop=1");
        reader.push_back("wait_thread(20)");
    }
    reader.push_back("3 ** EXIT ** pellomar: SIGTERM TerminateThread(s_hThread=0x000000ab)...");
    reader.push_back("terminate_thread");
    EXPECT_EQ(std::vector<std::string>(g_trace.begin() + 6, g_trace.begin() + 6 + reader.size()), reader);

    g_trace.clear();
    g_terminate_works = false;
    EXPECT_TRUE(shutdown_steps(15, kLockWaitMs));
    EXPECT_EQ(g_trace[6 + reader.size()], "3 ** EXIT ** pellomar: SIGTERM TerminateThread() dwLE = 0x00000005");
    EXPECT_EQ(g_trace[7 + reader.size()], kServerSteps[0]);
}

TEST_F(ShutdownTest, WithoutAReaderItsStepsAreSkipped)
{
    s_thread_id = 0;
    EXPECT_FALSE(shutdown_steps(15, kLockWaitMs));
    EXPECT_EQ(g_trace, with_servers({
                           interrupted_by(15),
                           "net_cleanup",
                           "stop_imports",
                           "change_vreader(0)",
                           "token_export_stop",
                           "card_disconnect",
                       }));
    EXPECT_EQ(s_reader_stop, 0);
}

TEST_F(ShutdownTest, TheCardIsReleasedOnlyOnceAStepHasLetGoOfIt)
{
    std::unique_lock step(s_state_lock);
    std::thread handler([] { shutdown_steps(2, kLockWaitMs); });
    const auto trace_size = [] {
        std::lock_guard<std::mutex> lock(g_trace_lock);
        return g_trace.size();
    };
    // The handler gets as far as the first message and net_cleanup, then waits.
    for (int i = 0; i < 500 && trace_size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(trace_size(), 2u);
    step.unlock();
    handler.join();
    EXPECT_EQ(g_trace[3], "change_vreader(0)");
}

TEST_F(ShutdownTest, AStepThatDoesNotLetGoHoldsItUpOnlySoLong)
{
    // A step that hangs in the CSP: the certificates go without the lock, the
    // card stays with the step, and the process is to end without the exit
    // processing.
    std::unique_lock step(s_state_lock);
    std::atomic<int> result{-1};
    std::thread handler([&result] { result = shutdown_steps(15, 200) ? 1 : 0; });
    for (int i = 0; i < 1000 && result < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    step.unlock();
    handler.join();
    EXPECT_EQ(result, 1);
    const std::string held_too_long = "3 ** EXIT ** pellomar: SIGTERM a state step has held s_state_lock for 200 ms "
                                      "(a card or CSP call that does not return?): going on without it";
    EXPECT_EQ(g_trace, with_servers({
                           interrupted_by(15),
                           "net_cleanup",
                           held_too_long,
                           "stop_imports",
                           "change_vreader(0)",
                           "token_export_stop",
                           "cancel_stdin_read reader_stop=1",
                           "wait_thread(20)",
                           "3 ** EXIT ** pellomar: SIGTERM s_hThread=0x000000ab exited...",
                       }));
}

// In the death tests an exit handler turns a normal exit into status 7, so
// the status tells whether the runtime's exit processing ran.
void exit_with_7()
{
    std::_Exit(7);
}

TEST_F(ShutdownTest, TheHandlerExitsNormallyWhenTheReaderEnded)
{
    EXPECT_EXIT(
        {
            g_echo = true;
            std::atexit(exit_with_7);
            shutdown_handler(2);
        },
        ::testing::ExitedWithCode(7), "SIGTERM normal exit\\(0\\) mode\\.\\.\\.");
}

TEST_F(ShutdownTest, TheHandlerTerminatesItselfWhenTheReaderWasTerminated)
{
    EXPECT_EXIT(
        {
            g_echo = true;
            g_reader_ends = false;
            std::atexit(exit_with_7);
            shutdown_handler(2);
        },
        ::testing::ExitedWithCode(0), "SIGTERM TerminateProcess EXIT mode\\.\\.\\.");
}

// The system ends the process within seconds of a session's end: a step is
// waited for 2 s, not 5.
TEST_F(ShutdownTest, ASessionEndWaitsForAStepOnlyTwoSeconds)
{
    EXPECT_EXIT(
        {
            g_echo = true;
            std::thread step([] {
                const std::lock_guard held(s_state_lock);
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                }
            });
            while (s_state_lock.try_lock()) {
                s_state_lock.unlock();
                std::this_thread::yield();
            }
            session_end_handler("CTRL_CLOSE_EVENT");
        },
        ::testing::ExitedWithCode(0), "held s_state_lock for 2000 ms");
}

// The exit handler reports how many shutdowns began as the status.
void exit_with_shutdown_count()
{
    std::_Exit(10 + g_shutdowns);
}

TEST_F(ShutdownTest, ASecondCallWhileShuttingDownWaitsForTheFirst)
{
    EXPECT_EXIT(
        {
            g_change_vreader_ms = 300;
            std::atexit(exit_with_shutdown_count);
            std::thread first([] { shutdown_handler(15); });
            while (!g_in_change_vreader) {
                std::this_thread::yield();
            }
            shutdown_handler(2);
        },
        ::testing::ExitedWithCode(11), "");
}

// A second signal while the first end waits for a step that hangs in the
// CSP: the certificates go (through the store alone, in certprop), the job
// is closed, and the process ends at once, whether the store could be had
// in time or not.
TEST_F(ShutdownTest, AForcedEndDoesNotWaitForTheStepButForTheCertificatesAndTheJob)
{
    for (bool in_time : {true, false}) {
        EXPECT_EXIT(
            {
                g_echo = true;
                g_removal_in_time = in_time;
                std::atexit(exit_with_7);
                std::thread step([] {
                    const std::lock_guard held(s_state_lock);
                    for (;;) {
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                    }
                });
                while (s_state_lock.try_lock()) {
                    s_state_lock.unlock();
                    std::this_thread::yield();
                }
                std::thread first([] { shutdown_handler(1); });
                // The first end waits for the step after its first message
                // and net_cleanup.
                for (;;) {
                    const std::lock_guard lock(g_trace_lock);
                    if (g_trace.size() >= 2) {
                        break;
                    }
                }
                forced_end_handler(2);
            },
            ::testing::ExitedWithCode(0),
            std::string("signal 2 during the end.*\nremove_certificates_within\\(1000\\)\n") +
                (in_time ? ""
                         : "3 \\*\\* EXIT \\*\\* pellomar: SIGTERM the store could not be had within 1000 ms.*\n") +
                "close_job\n3 \\*\\* EXIT \\*\\* pellomar: SIGTERM TerminateProcess EXIT mode")
            << in_time;
    }
}

// A forced end that comes while the orderly end exits leaves the end to it:
// the exit handler below runs one and gives it a window to end the process.
void force_during_exit()
{
    std::thread([] { forced_end_handler(2); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::_Exit(7);
}

TEST_F(ShutdownTest, AForcedEndAfterTheOrderlyEndsStepsLeavesTheExitToIt)
{
    EXPECT_EXIT(
        {
            std::atexit(force_during_exit);
            shutdown_handler(15);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
