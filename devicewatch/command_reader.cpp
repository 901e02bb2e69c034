#include "devicewatch/command_reader.h"

#include "devicewatch/configured.h"
#include "devicewatch/device_state.h"
#include "platform/clock.h"
#include "platform/stdin_reader.h"

namespace {

// Once standard input has ended every read fails at once; the reader waits
// this long between failed reads instead of spinning.
constexpr unsigned kFailedReadPauseMs = 100;

bool reader_stop_requested()
{
    const std::lock_guard lock(s_state_lock);
    return s_reader_stop != 0;
}

}  // namespace

unsigned command_reader(void*)
{
    char line[1024] = {};
    while (!reader_stop_requested()) {
        const bool read = s_read_stdin_line(line, sizeof line);
        if (line[0] != 0) {
            const std::lock_guard lock(s_state_lock);
            s_command = static_cast<signed char>(line[0]);
        }
        line[0] = 0;
        if (!read) {
            platform::sleep_ms(kFailedReadPauseMs);
        }
    }
    return 0;
}
