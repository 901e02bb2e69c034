// The command reader: the thread that reads the parent's commands from
// standard input and hands them to the state machine.
#include "devicewatch/command_reader.h"

#include <chrono>
#include <mutex>

#include "devicewatch/configured.h"
#include "devicewatch/device_state.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/stdin_reader.h"

namespace {

// Once standard input has ended every read fails at once; the reader waits
// this long between failed reads instead of spinning.
constexpr unsigned kFailedReadPauseMs = 100;

// A step holds s_state_lock for milliseconds, or for as long as the CSP
// takes. Held this long when 'e' comes, it may be a call that never returns.
constexpr unsigned kExitHandOverMs = 1000;

// 'e' is seen by the next step. When the step under way does not let go of
// s_state_lock in time, the shutdown starts on a thread of its own: it waits
// for the lock with a bound of its own and ends without it.
void make_sure_exit_is_seen()
{
    std::unique_lock lock(s_state_lock, std::defer_lock);
    if (lock.try_lock_for(std::chrono::milliseconds(kExitHandOverMs))) {
        return;
    }
    log_printf(3, "command_reader: 'e' while a state step has held s_state_lock for %u ms: shutting down from here",
               kExitHandOverMs);
    exit_on_own_thread();
}

}  // namespace

unsigned command_reader(void*)
{
    char line[1024] = {};
    while (s_reader_stop == 0) {
        const bool read = s_read_stdin_line(line, sizeof line);
        if (line[0] != 0) {
            // Without s_state_lock: a step that hangs must not keep the
            // reader from the lines after this one (device_state.h).
            s_command = static_cast<signed char>(line[0]);
            if (line[0] == 'e') {
                make_sure_exit_is_seen();
            }
        }
        line[0] = 0;
        if (!read) {
            platform::sleep_ms(kFailedReadPauseMs);
        }
    }
    return 0;
}
