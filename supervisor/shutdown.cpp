#include "supervisor/shutdown.h"

#include <atomic>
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

namespace {

constexpr unsigned kReaderWaitMs = 500;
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

// Stops the command reader; true when it had to be terminated.
bool stop_command_reader()
{
    {
        std::lock_guard<std::mutex> lock(s_state_lock);
        s_reader_stop = 1;
    }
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

bool shutdown_steps(int signal)
{
    log_printf(3, "** EXIT ** pellomar: Interrupted by signal: %d; g_altscard_server_pid=%d, g_tc_server_pid=%d",
               signal, static_cast<int>(g_altscard_server_pid), static_cast<int>(g_tc_server_pid));
    platform::net_cleanup();
    {
        // A state step on the main thread uses the card under this lock.
        std::lock_guard<std::mutex> lock(s_state_lock);
        change_vreader(0);
        card_disconnect();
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
    return reader_terminated;
}

void shutdown_handler(int signal)
{
    if (s_shutdown_started.exchange(true)) {
        // Another thread is shutting down and ends the process.
        for (;;) {
            platform::sleep_ms(1000);
        }
    }
    if (shutdown_steps(signal)) {
        log_printf(3, "** EXIT ** pellomar: SIGTERM TerminateProcess EXIT mode...");
        // That end runs no exit handlers.
        log_console_flush();
        terminate_own_process();
    }
    log_printf(3, "** EXIT ** pellomar: SIGTERM normal exit(0) mode...");
    std::exit(0);
}
