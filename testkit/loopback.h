// Loopback TCP for the virtual smart-card server and its client library.
// loopback.cpp holds the portable part, loopback_posix.cpp and loopback_win32.cpp
// the socket calls; only they include socket headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kitnet {

// Starts the socket layer once for the life of the process; true when usable.
bool net_start();

// Owns one socket descriptor; closes it on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(std::intptr_t fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return fd_ != -1; }
    std::intptr_t fd() const { return fd_; }

private:
    // Closes a descriptor: the one OS call of the class (loopback_posix.cpp,
    // loopback_win32.cpp).
    static void close_descriptor(std::intptr_t fd);

    std::intptr_t fd_ = -1;
};

// A listening socket on 127.0.0.1:port with address reuse; invalid when the
// port cannot be bound.
Socket listen_loopback(std::uint16_t port);

// The next connection on a listener; invalid on failure.
Socket accept_client(const Socket& listener);

// A connection to 127.0.0.1:port, given up after timeout_ms; invalid on failure.
Socket connect_loopback(std::uint16_t port, int timeout_ms);

// Limits every later send and receive on the socket to timeout_ms.
void set_io_timeout(const Socket& socket, int timeout_ms);

bool send_all(const Socket& socket, std::string_view data);

// Bytes received (at most size), 0 when the peer has closed, -1 on error or time-out.
long recv_some(const Socket& socket, char* buffer, std::size_t size);

// A port on 127.0.0.1 that nobody listened on a moment ago; 0 when none was found.
std::uint16_t free_port();

}  // namespace kitnet
