// The POSIX part of platform/parent_process.h:
// the process that started us and its end.
#include "platform/parent_process.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

namespace platform {
namespace {

// A pidfd of the parent, held for the life of the process; close-on-exec.
int s_parent = -1;
// The parent ended while start-up took hold of it.
bool s_parent_gone = false;

}  // namespace

// A parent that ended before pidfd_open has handed us to a reaper, whose id
// getppid gives from then on: the same id before and after the open means
// the descriptor is the parent's. One that ended before this call cannot be
// told from the reaper it handed us to, which is held then.
std::uint32_t hold_parent_process()
{
    const pid_t id = getppid();
    if (id <= 0) {
        return 0;
    }
    UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, id, 0)));
    const bool ended_meanwhile = fd.valid() ? getppid() != id : errno == ESRCH;
    if (!fd.valid() || ended_meanwhile) {
        s_parent_gone = ended_meanwhile;
        return 0;
    }
    s_parent = fd.release();
    return static_cast<std::uint32_t>(id);
}

std::uint32_t stdin_pipe_process()
{
    return 0;
}

// A pidfd polls readable once its process has ended.
bool parent_process_ended()
{
    if (s_parent_gone) {
        return true;
    }
    if (s_parent < 0) {
        return false;
    }
    pollfd fd = {s_parent, POLLIN, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

}  // namespace platform
