// The POSIX part of platform/stdin_reader.h:
// line reads from standard input that another thread can cancel.
#include "platform/stdin_reader.h"
#include "platform/stdin_reader_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

namespace platform {
namespace {

// The descriptor that cancel_stdin_read makes readable; it stays readable.
UniqueFd& wake_fd()
{
    static UniqueFd s_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return s_wake;
}

std::atomic<bool> s_cancelled{false};

}  // namespace

// Waits until standard input has bytes, reaches its end, fails, or the
// read is cancelled.
long read_stdin_bytes(char* buf, std::size_t size)
{
    pollfd fds[2] = {{0, POLLIN, 0}, {wake_fd().get(), POLLIN, 0}};
    for (;;) {
        if (s_cancelled) {
            return -1;
        }
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (s_cancelled) {
            return -1;
        }
        const ssize_t n = read(0, buf, size);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
}

void cancel_stdin_read()
{
    s_cancelled = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd().get(), &one, sizeof one);
}

}  // namespace platform
