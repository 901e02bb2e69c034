#include "platform/parent_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

namespace platform {
namespace {

// A pidfd of the parent, held for the life of the process; close-on-exec.
int s_parent = -1;

}  // namespace

// A parent that ended before pidfd_open has handed us to a reaper, whose id
// getppid gives from then on: the same id before and after the open means
// the descriptor is the parent's.
std::uint32_t hold_parent_process()
{
    const pid_t id = getppid();
    if (id <= 0) {
        return 0;
    }
    UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, id, 0)));
    if (!fd.valid() || getppid() != id) {
        return 0;
    }
    s_parent = fd.release();
    return static_cast<std::uint32_t>(id);
}

// A pidfd polls readable once its process has ended.
bool parent_process_ended()
{
    if (s_parent < 0) {
        return false;
    }
    pollfd fd = {s_parent, POLLIN, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

}  // namespace platform
