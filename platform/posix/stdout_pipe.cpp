// The POSIX part of platform/stdout_pipe.h:
// standard output as the pipe to the parent.
#include "platform/stdout_pipe.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace platform {

// SIGPIPE is ignored (route_shutdown_signals), so a closed reading end
// gives EPIPE here.
StdoutWrite write_stdout_line(char c)
{
    const char line[2] = {c, '\n'};
    ssize_t n;
    do {
        n = write(1, line, sizeof line);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof line)) {
        return StdoutWrite::written;
    }
    return n < 0 && errno == EPIPE ? StdoutWrite::reader_gone : StdoutWrite::failed;
}

// poll reports POLLERR on the write end of a pipe whose reading end is
// closed (POLLHUP on a socket or terminal that hung up).
bool stdout_reader_gone()
{
    pollfd fd = {1, 0, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace platform
