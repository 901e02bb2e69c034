// The Linux part of new_keys.h: the key file written readable by its owner
// alone.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/posix/unique_fd.h"
#include "tools/logreader/new_keys.h"

namespace {

std::string because(const char* what, int error)
{
    return std::string("was not written: ") + what + ": " + std::strerror(error);
}

// Writes everything, flushes it to the disk and closes the descriptor.
bool write_and_close(UniqueFd fd, std::string_view text, std::string& problem)
{
    while (!text.empty()) {
        const ssize_t written = write(fd.get(), text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            problem = because("write failed", errno);
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (fsync(fd.get()) != 0) {
        problem = because("flush failed", errno);
        return false;
    }
    if (close(fd.release()) != 0) {
        problem = because("close failed", errno);
        return false;
    }
    return true;
}

}  // namespace

bool write_private_file(const std::string& path, std::string_view text, std::string& problem)
{
    // O_EXCL refuses an existing file, and a symbolic link in its place.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd.valid()) {
        problem = errno == EEXIST ? std::string("exists already; it is left as it is")
                                  : because("it cannot be created", errno);
        return false;
    }
    // The umask may have taken bits away, never added any; 0600 whatever it is.
    if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
        problem = because("its mode cannot be set to 0600", errno);
        fd.reset();
        unlink(path.c_str());
        return false;
    }
    if (!write_and_close(std::move(fd), text, problem)) {
        unlink(path.c_str());
        return false;
    }
    return true;
}
