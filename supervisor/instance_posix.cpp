// The single-instance guard on POSIX systems: a Unix socket bound to a name
// in the abstract namespace, and an exclusive flock on a lock file. The
// socket's name is per network namespace, so a pellomar in another one (a
// container, unshare --net) would pass it; the lock file is on the
// filesystem that the guard protects. Another instance holds the guard when
// either is taken. The kernel frees both when the process ends, however it
// ends.
//
// The lock file is "/run/lock/pellomar.lock" for root and
// "$XDG_RUNTIME_DIR/pellomar.lock" for other users; PELLOMAR_LOCK_FILE names
// another (the tests give each install its own). Where the file cannot be
// opened or locked (no XDG_RUNTIME_DIR, a read-only /run), the guard is the
// socket alone, as it is a failure of the guard's own: start-up goes on.
#include "supervisor/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string lock_file_path()
{
    if (const char* path = std::getenv("PELLOMAR_LOCK_FILE"); path != nullptr && path[0] != '\0') {
        return path;
    }
    if (geteuid() == 0) {
        return "/run/lock/pellomar.lock";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/pellomar.lock" : std::string();
}

// Takes the lock file; 0 when taken or not usable, 183 when another process
// holds it. The descriptor goes to lock_handle, held for the life of the
// process (close-on-exec: the servers must not keep it).
std::uint32_t lock_instance_file(std::intptr_t* lock_handle)
{
    const std::string path = lock_file_path();
    if (path.empty()) {
        return 0;
    }
    // Ours alone: a lock file that another user made (or can open) could
    // be held to keep pellomar from starting.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return 0;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid() || fchmod(fd, 0600) != 0) {
        close(fd);
        return 0;
    }
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? kErrorAlreadyExists : 0;
    }
    *lock_handle = fd;
    return 0;
}

}  // namespace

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
    return lock_instance_file(&handle->lock_handle);
}
