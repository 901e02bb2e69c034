#include "platform/stdin_reader.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {
namespace {

// The descriptor that cancel_stdin_read makes readable; it stays readable.
struct WakeFd {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeFd()
    {
        if (fd >= 0)
            close(fd);
    }
};

WakeFd& wake_fd()
{
    static WakeFd s_wake;
    return s_wake;
}

std::atomic<bool> s_cancelled{false};

// Bytes read from standard input and not yet handed out; only the reading
// thread touches them.
char s_buf[4096];
std::size_t s_begin = 0;
std::size_t s_end = 0;

enum class Fill { data, end, failed };

// Waits until standard input has bytes, reaches its end, fails, or the
// read is cancelled.
Fill fill_buffer()
{
    pollfd fds[2] = {{0, POLLIN, 0}, {wake_fd().fd, POLLIN, 0}};
    for (;;) {
        if (s_cancelled)
            return Fill::failed;
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return Fill::failed;
        }
        if (s_cancelled)
            return Fill::failed;
        const ssize_t n = read(0, s_buf, sizeof s_buf);
        if (n > 0) {
            s_begin = 0;
            s_end = static_cast<std::size_t>(n);
            return Fill::data;
        }
        if (n == 0)
            return Fill::end;
        if (errno != EINTR && errno != EAGAIN)
            return Fill::failed;
    }
}

}  // namespace

bool read_stdin_line(char* buf, std::size_t size)
{
    if (size == 0)
        return false;
    std::size_t n = 0;
    while (n + 1 < size) {
        if (s_begin == s_end) {
            const Fill fill = fill_buffer();
            if (fill == Fill::failed)
                n = 0;
            if (fill != Fill::data)
                break;
        }
        const char c = s_buf[s_begin++];
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = 0;
    return n > 0;
}

void cancel_stdin_read()
{
    s_cancelled = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd().fd, &one, sizeof one);
}

}  // namespace platform
