/*
 * Implements the loopback connections with POSIX sockets. Each new descriptor goes straight into a
 * Socket, so every early return closes it. Connecting is bounded by a poll, after which the socket
 * blocks again and set_io_timeout governs the transfers. Descriptors are opened close-on-exec, so
 * that programs started by this process do not hold them open.
 */
#include "testkit/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kitnet {

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int fd_of(const Socket& socket)
{
    return static_cast<int>(socket.fd());
}

}  // namespace

bool net_start()
{
    return true;
}

void Socket::close_descriptor(std::intptr_t fd)
{
    close(static_cast<int>(fd));
}

Socket listen_loopback(std::uint16_t port)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return {};
    }
    int on = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (bind(fd_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    if (listen(fd_of(socket), 64) != 0) {
        return {};
    }
    return socket;
}

Socket accept_client(const Socket& listener)
{
    return Socket(accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC));
}

Socket connect_loopback(std::uint16_t port, int timeout_ms)
{
    // Non-blocking, because a blocking connect could not be held to timeout_ms.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        return {};
    }
    sockaddr_in address = loopback(port);
    if (connect(fd_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            return {};
        }
        pollfd waiting{fd_of(socket), POLLOUT, 0};
        // The result is 0 on time-out and -1 on failure; both give up the attempt.
        if (poll(&waiting, 1, timeout_ms) != 1) {
            return {};
        }
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also makes the socket writable, so only SO_ERROR tells success from
        // failure.
        if (getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return {};
        }
    }
    int flags = fcntl(fd_of(socket), F_GETFL);
    // send_all and recv_some expect a blocking socket; left non-blocking, they would fail with
    // EAGAIN whenever they had to wait.
    fcntl(fd_of(socket), F_SETFL, flags & ~O_NONBLOCK);
    return socket;
}

void set_io_timeout(const Socket& socket, int timeout_ms)
{
    // 1500 ms becomes 1 s and 500000 us. A limit of 0 means no time-out at all.
    timeval limit{timeout_ms / 1000, suseconds_t{timeout_ms % 1000} * 1000};
    setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(const Socket& socket, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        ssize_t sent = send(fd_of(socket), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        // send may take only part of the data, so the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

long recv_some(const Socket& socket, char* buffer, std::size_t size)
{
    for (;;) {
        ssize_t received = recv(fd_of(socket), buffer, size, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        return received < 0 ? -1 : static_cast<long>(received);
    }
}

std::uint16_t free_port()
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return 0;
    }
    // Port 0 lets the kernel choose a free port, which getsockname then reports.
    sockaddr_in address = loopback(0);
    if (bind(fd_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 0;
    }
    socklen_t length = sizeof address;
    if (getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    // The socket closes on return, so another program may take the port before the caller binds
    // it.
    return ntohs(address.sin_port);
}

}  // namespace kitnet
