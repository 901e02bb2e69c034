// Linux's part of the export socket's clean-up: a Unix socket that refuses.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/unique_fd.h"
#include "tools/certs/export_socket.h"

SocketCleaning remove_stale_export_socket(std::FILE* out)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return SocketCleaning::none;
    }
    const std::string path = std::string(runtime) + "/p11-kit/pkcs11";
    struct stat status;
    sockaddr_un address{};
    if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != geteuid() ||
        path.size() >= sizeof address.sun_path) {
        return SocketCleaning::none;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid() || connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno != ECONNREFUSED) {
        return SocketCleaning::none;
    }
    if (unlink(path.c_str()) != 0) {
        std::fprintf(stderr, "pellomar-certs: cannot remove the stale socket '%s': %s\n", path.c_str(),
                     std::strerror(errno));
        return SocketCleaning::failed;
    }
    std::fprintf(out, "removed the stale socket %s\n", path.c_str());
    return SocketCleaning::removed;
}
