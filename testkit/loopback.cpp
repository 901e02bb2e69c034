/*
 * Closes the owned descriptor on destruction and before a move assignment takes another, with -1
 * marking an empty socket.
 */
#include "testkit/loopback.h"

namespace kitnet {

Socket::~Socket()
{
    if (fd_ != -1) {
        close_descriptor(fd_);
    }
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        if (fd_ != -1) {
            close_descriptor(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

}  // namespace kitnet
