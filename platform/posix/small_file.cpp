// The POSIX part of platform/small_file.h:
// reading a small file of settings whole.
#include "platform/small_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

namespace platform {

SmallFileRead read_small_file(const std::string& path, std::size_t max_bytes, std::string& bytes)
{
    bytes.clear();
    // O_NONBLOCK: opening a FIFO waits for a writer otherwise.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        return SmallFileRead::cannot_open;
    }
    struct stat st {};
    SmallFileRead result = SmallFileRead::read;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        result = SmallFileRead::not_regular;
    }
    char piece[512];
    while (result == SmallFileRead::read) {
        const ssize_t got = ::read(fd.get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            result = got == 0 ? SmallFileRead::read : SmallFileRead::failed;
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(got) > max_bytes) {
            result = SmallFileRead::too_long;
            break;
        }
        bytes.append(piece, static_cast<std::size_t>(got));
    }
    if (result != SmallFileRead::read) {
        bytes.clear();
    }
    return result;
}

}  // namespace platform
