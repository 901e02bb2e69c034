// The one orderly end of a running pellomar: the steps that both systems
// share, from the state machine's lock to the servers and the exit.
#include "supervisor/shutdown.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "certprop/certprop.h"
#include "devicewatch/card.h"
#include "devicewatch/device_state.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/stdin_reader.h"
#include "platform/thread.h"
#include "supervisor/server_pids.h"
#include "supervisor/servers.h"
#include "supervisor/shutdown_internal.h"
#include "supervisor/token_export.h"

namespace {

constexpr unsigned kReaderWaitMs = 500;
// How long the shutdown waits for a state step to let go of s_state_lock.
// The CSP may take seconds; a call that never returns must not keep
// pellomar from ending.
constexpr unsigned kStateLockWaitMs = 5000;
// After a console close the system ends the process 5 s later, after a
// log-off or shutdown about as soon: the wait for a state step leaves the
// rest of the end (reader 0.5 s, servers, console lines) its time.
constexpr unsigned kSessionEndStateLockWaitMs = 2000;
// How long a forced end waits for the store: a removal takes a few ms, one
// under way in the first end as long again.
constexpr unsigned kForcedRemovalWaitMs = 1000;
// The cancel is repeated this often while the reader is waited for: one that
// lands between the reader's stop check and its read finds nothing to cancel.
constexpr unsigned kCancelIntervalMs = 20;

// Cancels the reader's read until the thread ends, for at most
// kReaderWaitMs; true when it ended.
bool cancel_until_reader_ends()
{
    for (unsigned waited = 0; waited < kReaderWaitMs; waited += kCancelIntervalMs) {
        platform::cancel_stdin_read();
        if (platform::wait_thread(s_hThread, kCancelIntervalMs)) {
            return true;
        }
    }
    return false;
}

std::atomic<bool> s_shutdown_started{false};
// Taken by the orderly end once its steps are done, or by a forced end when
// it begins: the other one then leaves the process's end to it, so that no
// exit runs the runtime's exit processing under the other's feet.
std::atomic<bool> s_exit_taken{false};

[[noreturn]] void sleep_until_the_end()
{
    for (;;) {
        platform::sleep_ms(1000);
    }
}

// Stops the command reader; true when it had to be terminated.
bool stop_command_reader()
{
    s_reader_stop = 1;
    const unsigned handle = static_cast<unsigned>(platform::thread_handle_value(s_hThread));
    if (cancel_until_reader_ends()) {
        log_printf(3, "** EXIT ** pellomar: SIGTERM s_hThread=0x%08x exited...", handle);
        return false;
    }
    log_printf(3, "** EXIT ** pellomar: SIGTERM TerminateThread(s_hThread=0x%08x)...", handle);
    unsigned error = 0;
    if (!platform::terminate_thread(s_hThread, &error)) {
        log_printf(3, "** EXIT ** pellomar: SIGTERM TerminateThread() dwLE = 0x%08x", error);
    }
    return true;
}

}  // namespace

bool shutdown_steps(int signal, unsigned state_lock_wait_ms)
{
    log_printf(3, "** EXIT ** pellomar: Interrupted by signal: %d; g_altscard_server_pid=%d, g_tc_server_pid=%d",
               signal, static_cast<int>(g_altscard_server_pid), static_cast<int>(g_tc_server_pid));
    platform::net_cleanup();
    // A state step uses the card and the CSP under this lock. One that does
    // not let go in time hangs in a call: then the certificates go without
    // the lock, and the card is left to the end of the servers.
    std::unique_lock step(s_state_lock, std::defer_lock);
    const bool step_ended = step.try_lock_for(std::chrono::milliseconds(state_lock_wait_ms));
    if (!step_ended) {
        log_printf(3,
                   "** EXIT ** pellomar: SIGTERM a state step has held s_state_lock for %u ms (a card or CSP call "
                   "that does not return?): going on without it",
                   state_lock_wait_ms);
    }
    // An import still under way on the main thread adds nothing after this.
    stop_imports();
    change_vreader(0);
    token_export_stop();
    if (step_ended) {
        card_disconnect();
        step.unlock();
    }
    // Published by start-up once the command reader runs.
    const bool reader_started = std::atomic_ref<std::uint32_t>(s_thread_id).load() != 0;
    const bool reader_terminated = reader_started && stop_command_reader();
    const std::uint32_t altscard_pid = g_altscard_server_pid;
    log_printf(3, "** EXIT ** pellomar: SIGTERM g_altscard_server_pid=%d", static_cast<int>(altscard_pid));
    terminate_server(altscard_pid);
    log_printf(3, "** EXIT ** pellomar: SIGTERM g_altscard_server_pid=%d: res=%d", static_cast<int>(altscard_pid), 0);
    const std::uint32_t tc_pid = g_tc_server_pid;
    log_printf(3, "** EXIT ** pellomar: SIGTERM g_tc_server_pid=%d", static_cast<int>(tc_pid));
    terminate_server(tc_pid);
    log_printf(3, "** EXIT ** pellomar: SIGTERM g_tc_server_pid=%d: res=%d", static_cast<int>(tc_pid), 0);
    // Where pellomar is in the job (Windows), closing it ends the process at
    // once: the console's last lines go out first.
    log_console_flush();
    close_job();
    // A step still in a call could hold up the runtime's exit processing
    // (a module's own clean-up, for one).
    return reader_terminated || !step_ended;
}

namespace {

[[noreturn]] void end_in_order(int signal, unsigned state_lock_wait_ms)
{
    if (s_shutdown_started.exchange(true)) {
        // Another thread is shutting down and ends the process.
        sleep_until_the_end();
    }
    const bool terminate = shutdown_steps(signal, state_lock_wait_ms);
    if (s_exit_taken.exchange(true)) {
        sleep_until_the_end();  // a forced end has begun and ends the process
    }
    if (terminate) {
        log_printf(3, "** EXIT ** pellomar: SIGTERM TerminateProcess EXIT mode...");
        // That end runs no exit handlers.
        log_console_flush();
        terminate_own_process();
    }
    log_printf(3, "** EXIT ** pellomar: SIGTERM normal exit(0) mode...");
    std::exit(0);
}

}  // namespace

void shutdown_handler(int signal)
{
    end_in_order(signal, kStateLockWaitMs);
}

void session_end_handler(const char* event)
{
    log_printf(3, "session_end_handler: %s: shutting down", event);
    end_in_order(15, kSessionEndStateLockWaitMs);
}

void forced_end_handler(int signal)
{
    if (s_exit_taken.exchange(true)) {
        sleep_until_the_end();  // the orderly end is past its steps and exits
    }
    log_printf(3,
               "** EXIT ** pellomar: signal %d during the end: the certificates go through the store alone, the "
               "servers end, and pellomar ends at once",
               signal);
    if (!remove_certificates_within(kForcedRemovalWaitMs)) {
        log_printf(3,
                   "** EXIT ** pellomar: SIGTERM the store could not be had within %u ms: certificates linked to the "
                   "CSP may be left until the next start",
                   kForcedRemovalWaitMs);
    }
    log_console_flush();
    close_job();
    log_printf(3, "** EXIT ** pellomar: SIGTERM TerminateProcess EXIT mode...");
    log_console_flush();
    terminate_own_process();
}
