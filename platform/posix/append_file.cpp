// The POSIX part of platform/append_file.h:
// a file that processes append to one at a time.
#include "platform/append_file.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/append_file_wait.h"
#include "platform/posix/unique_fd.h"

namespace platform {
namespace {

// After the bound, the timer fires again this often: a signal that comes just
// before the thread enters flock does not leave it waiting.
constexpr long kWakeUpAgainNs = 1000000;

void wake_up(int) {}

// The signal that ends a waiting flock: its handler does nothing and, without
// SA_RESTART, the wait returns EINTR.
int wake_up_signal()
{
    static const int number = [] {
        struct sigaction action {};
        action.sa_handler = wake_up;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN, &action, nullptr);
        return SIGRTMIN;
    }();
    return number;
}

std::int64_t file_length(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Takes the exclusive lock, waiting for it up to ms. flock has no time-out:
// a timer of this thread alone interrupts the wait when the time is up, so
// that the lock goes to this waiter as soon as the holder lets it go.
AppendOpen lock_within(int fd, unsigned ms)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return AppendOpen::opened;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
        return AppendOpen::failed;
    }
    if (ms == 0) {
        return AppendOpen::busy;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = wake_up_signal();
    event._sigev_un._tid = gettid();
    timer_t timer{};
    if (timer_create(CLOCK_BOOTTIME, &event, &timer) != 0) {
        return AppendOpen::failed;
    }
    sigset_t wake, saved;
    sigemptyset(&wake);
    sigaddset(&wake, event.sigev_signo);
    pthread_sigmask(SIG_UNBLOCK, &wake, &saved);
    itimerspec when{};
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    when.it_interval.tv_nsec = kWakeUpAgainNs;
    WaitBound bound(ms, file_length(fd));
    AppendOpen result = timer_settime(timer, 0, &when, nullptr) == 0 ? AppendOpen::busy : AppendOpen::failed;
    while (result == AppendOpen::busy) {
        if (::flock(fd, LOCK_EX) == 0) {
            result = AppendOpen::opened;
        } else if (errno != EINTR) {
            result = AppendOpen::failed;
        } else if (!bound.goes_on(file_length(fd))) {
            break;
        }
    }
    // Deleting the timer also drops a signal of it that is still pending.
    timer_delete(timer);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return result;
}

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

AppendOpen LockedAppendFile::open(const std::string& path, unsigned lock_wait_ms)
{
    // O_NONBLOCK: a FIFO planted at the name does not block the open.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd.valid()) {
        return open_error(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return AppendOpen::not_ours;
    }
    const AppendOpen locked = lock_within(fd.get(), lock_wait_ms);
    if (locked != AppendOpen::opened) {
        return locked;
    }
    handle_ = fd.release();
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
