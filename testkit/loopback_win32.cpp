/*
 * Implements the loopback connections with Winsock. net_start must have succeeded before sockets
 * are made; free_port is the one function here that calls it by itself. Raw handles pass through
 * adopt into a Socket, which closes them on every early return. Connecting runs non-blocking under
 * a select, then the socket is set back to blocking for send_all and recv_some.
 */
#include "testkit/loopback.h"

#include <winsock2.h>
#include <ws2tcpip.h>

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

SOCKET handle_of(const Socket& socket)
{
    return static_cast<SOCKET>(socket.fd());
}

Socket adopt(SOCKET handle)
{
    // Maps Winsock's failure value to the empty Socket, so that callers need only test valid().
    return handle == INVALID_SOCKET ? Socket() : Socket(static_cast<std::intptr_t>(handle));
}

// A TCP socket that child processes do not inherit: the library lives in a
// host that starts servers with inheritable standard handles.
Socket tcp_socket()
{
    return adopt(
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

bool start_winsock()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

}  // namespace

// The static is initialised once even when several threads call at the same time, and a failed
// start is remembered too, not tried again.
bool net_start()
{
    // Winsock counts its start-ups; this one is never undone, so that the
    // host's own clean-up leaves the kit's sockets working.
    static const bool started = start_winsock();
    return started;
}

void Socket::close_descriptor(std::intptr_t fd)
{
    closesocket(static_cast<SOCKET>(fd));
}

Socket listen_loopback(std::uint16_t port)
{
    Socket socket = tcp_socket();
    if (!socket.valid()) {
        return {};
    }
    // SO_REUSEADDR on Windows would let a second server take the port from
    // a running one; exclusive use makes the second bind fail instead.
    BOOL on = TRUE;
    setsockopt(handle_of(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address = loopback(port);
    if (bind(handle_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    if (listen(handle_of(socket), 64) != 0) {
        return {};
    }
    return socket;
}

Socket accept_client(const Socket& listener)
{
    return adopt(accept(handle_of(listener), nullptr, nullptr));
}

Socket connect_loopback(std::uint16_t port, int timeout_ms)
{
    Socket socket = tcp_socket();
    if (!socket.valid()) {
        return {};
    }
    u_long non_blocking = 1;
    // A blocking connect could not be cut off after timeout_ms.
    ioctlsocket(handle_of(socket), FIONBIO, &non_blocking);
    sockaddr_in address = loopback(port);
    if (connect(handle_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // WSAEWOULDBLOCK means that the attempt is under way; other errors are final.
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            return {};
        }
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(handle_of(socket), &writable);
        // Winsock reports a failed connect in the exception set, not the writable one. Without
        // this set a refusal would go unnoticed until the time-out.
        FD_SET(handle_of(socket), &failed);
        timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        // Winsock ignores the first argument. The result is 0 on time-out, and a lone entry in the
        // failed set is turned down by the FD_ISSET test.
        if (select(0, nullptr, &writable, &failed, &limit) != 1 || !FD_ISSET(handle_of(socket), &writable)) {
            return {};
        }
    }
    non_blocking = 0;
    ioctlsocket(handle_of(socket), FIONBIO, &non_blocking);
    return socket;
}

void set_io_timeout(const Socket& socket, int timeout_ms)
{
    // Winsock takes these limits as a DWORD of milliseconds, not as a timeval; 0 means no limit.
    DWORD limit = static_cast<DWORD>(timeout_ms);
    setsockopt(handle_of(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    setsockopt(handle_of(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}

bool send_all(const Socket& socket, std::string_view data)
{
    while (!data.empty()) {
        // Winsock counts in int, so a large size_t is sent in pieces: 100000 bytes go out as at
        // most 65536 and then the rest.
        int chunk = data.size() > 65536 ? 65536 : static_cast<int>(data.size());
        int sent = send(handle_of(socket), data.data(), chunk, 0);
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

long recv_some(const Socket& socket, char* buffer, std::size_t size)
{
    // Receiving less than size is within the contract, so capping the request loses nothing.
    int chunk = size > 65536 ? 65536 : static_cast<int>(size);
    int received = recv(handle_of(socket), buffer, chunk, 0);
    return received < 0 ? -1 : received;
}

std::uint16_t free_port()
{
    if (!net_start()) {
        return 0;
    }
    Socket socket = tcp_socket();
    if (!socket.valid()) {
        return 0;
    }
    // Binding to port 0 makes the system pick a port; closing the socket on return gives it up
    // again.
    sockaddr_in address = loopback(0);
    if (bind(handle_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 0;
    }
    int length = sizeof address;
    if (getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

}  // namespace kitnet
