// The single-instance guard on POSIX systems: a Unix socket bound to a name
// in the abstract namespace. The name is machine-wide (within one network
// namespace: a container with its own network namespace has its own names,
// which we accept), and the kernel frees it when the last descriptor of the
// socket closes, so it is released however the process ends.
#include "supervisor/instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

std::uint32_t create_instance_mutex(const char* name, InstanceMutex* handle)
{
    *handle = InstanceMutex{};
    // A leading NUL puts the name in the abstract namespace.
    const std::string address_name = std::string(1, '\0') + "pellomar-Global\\" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (address_name.size() > sizeof address.sun_path) {
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, address_name.data(), address_name.size());

    // Close-on-exec: a server we start must not hold the guard after we end.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return static_cast<std::uint32_t>(errno);
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        close(fd);
        return error == EADDRINUSE ? kErrorAlreadyExists : static_cast<std::uint32_t>(error);
    }
    // Held, never closed, for the life of the process.
    handle->os_handle = fd;
    return 0;
}
