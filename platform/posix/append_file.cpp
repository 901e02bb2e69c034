#include "platform/append_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

AppendOpen open_error(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return AppendOpen::absent;
    case ELOOP:
    case EISDIR:
    case ENXIO:
        return AppendOpen::not_ours;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
    case EINTR:
        return AppendOpen::busy;
    default:
        return AppendOpen::failed;
    }
}

}  // namespace

LockedAppendFile::~LockedAppendFile()
{
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));  // releases the lock
    }
}

AppendOpen LockedAppendFile::open(const std::string& path)
{
    // O_NONBLOCK: a FIFO planted at the name does not block the open.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return open_error(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return AppendOpen::not_ours;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return AppendOpen::failed;
        }
    }
    handle_ = fd;
    return AppendOpen::opened;
}

std::int64_t LockedAppendFile::size()
{
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) {
        return -1;
    }
    return st.st_size;
}

bool LockedAppendFile::read_at(std::int64_t offset, void* bytes, std::size_t count)
{
    return ::pread(static_cast<int>(handle_), bytes, count, offset) == static_cast<ssize_t>(count);
}

bool LockedAppendFile::truncate(std::int64_t size)
{
    return ::ftruncate(static_cast<int>(handle_), size) == 0;
}

bool LockedAppendFile::append(const void* bytes, std::size_t count)
{
    ssize_t written;
    while ((written = ::write(static_cast<int>(handle_), bytes, count)) < 0 && errno == EINTR) {
    }
    return written == static_cast<ssize_t>(count);
}

bool others_may_read(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace platform
