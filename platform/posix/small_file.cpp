// Reading a small file of settings on POSIX systems, from the descriptor
// that the owner and mode walk checked.
#include "platform/small_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/path_trust.h"

namespace platform {

namespace {

// Opened without waiting: opening a FIFO waits for a writer otherwise.
CheckedFile open_file(const std::string& path, FileOwners owners)
{
    if (owners == FileOwners::user_and_root) {
        return open_checked_file(path, Opening::read);
    }
    CheckedFile file;
    file.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    file.error = errno;
    struct stat st {};
    if (file.fd.valid() && (fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        file.fd.reset();
        file.not_regular = true;
    }
    return file;
}

}  // namespace

SmallFileRead read_small_file(const std::string& path, std::size_t max_bytes, FileOwners owners, std::string& bytes,
                              std::string& refusal)
{
    bytes.clear();
    refusal.clear();
    const CheckedFile file = open_file(path, owners);
    if (!file.fd.valid()) {
        if (file.not_regular) {
            return SmallFileRead::not_regular;
        }
        if (!file.refusal.empty()) {
            refusal = file.refusal;
            return SmallFileRead::refused;
        }
        errno = file.error;
        return SmallFileRead::cannot_open;
    }
    struct stat st {};
    if (fstat(file.fd.get(), &st) != 0) {
        return SmallFileRead::failed;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return SmallFileRead::too_long;
    }
    SmallFileRead result = SmallFileRead::read;
    char piece[512];
    while (result == SmallFileRead::read) {
        const ssize_t got = ::read(file.fd.get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            result = got == 0 ? SmallFileRead::read : SmallFileRead::failed;
            break;
        }
        // The size can grow while the file is read.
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
