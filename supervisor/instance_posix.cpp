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
// opened or locked (no XDG_RUNTIME_DIR, a read-only /run, a link or another
// user's file at the name), the guard is the socket alone, as it is a
// failure of the guard's own: start-up goes on, and a console line says so.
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

#include "log/log.h"
#include "platform/posix/unique_fd.h"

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

// Says at start-up that the lock file is not used, and why: the guard is
// then the socket alone, which a pellomar in another network namespace
// passes.
void say_socket_alone(const std::string& path, const std::string& why)
{
    if (path.empty()) {
        log_printf(3, "create_instance_mutex: no lock file (%s); only the socket guards against another instance",
                   why.c_str());
        return;
    }
    log_printf(3,
               "create_instance_mutex: the lock file '%s' is not used (%s); only the socket guards against another "
               "instance",
               path.c_str(), why.c_str());
}

// Takes the lock file; 0 when taken or not usable, 183 when another process
// holds it. The descriptor goes to lock_handle, held for the life of the
// process (close-on-exec: the servers must not keep it).
std::uint32_t lock_instance_file(std::intptr_t* lock_handle)
{
    const std::string path = lock_file_path();
    if (path.empty()) {
        say_socket_alone(path, "XDG_RUNTIME_DIR is not set to an absolute path");
        return 0;
    }
    // Ours alone: a lock file that another user made (or can open) could
    // be held to keep pellomar from starting.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) {
        const int error = errno;
        say_socket_alone(path, error == ELOOP ? "it is a symbolic link" : std::strerror(error));
        return 0;
    }
    struct stat info {};
    const char* refused = nullptr;
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        refused = "it is not a regular file";
    } else if (info.st_uid != geteuid()) {
        refused = "it belongs to another user";
    } else if (fchmod(fd.get(), 0600) != 0) {
        refused = "its mode cannot be set to 0600";
    }
    if (refused != nullptr) {
        say_socket_alone(path, refused);
        return 0;
    }
    int result;
    do {
        result = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            return kErrorAlreadyExists;
        }
        say_socket_alone(path, std::strerror(error));
        return 0;
    }
    *lock_handle = fd.release();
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
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return static_cast<std::uint32_t>(errno);
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_name.size());
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        return error == EADDRINUSE ? kErrorAlreadyExists : static_cast<std::uint32_t>(error);
    }
    // Held, never closed, for the life of the process.
    handle->os_handle = fd.release();
    return lock_instance_file(&handle->lock_handle);
}
