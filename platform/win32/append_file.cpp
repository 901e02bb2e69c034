#include "platform/append_file.h"

#include <windows.h>

namespace platform {
namespace {

HANDLE as_handle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

AppendOpen open_error(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return AppendOpen::absent;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
        return AppendOpen::busy;
    default:
        return AppendOpen::failed;
    }
}

OVERLAPPED at(std::int64_t offset)
{
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return overlapped;
}

}  // namespace

LockedAppendFile::~LockedAppendFile()
{
    if (handle_ != -1)
        CloseHandle(as_handle(handle_));  // releases the lock
}

AppendOpen LockedAppendFile::open(const std::string& path)
{
    // Not inheritable (no security attributes); a reparse point at the name
    // is opened itself, not followed, and then refused.
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return open_error(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        return AppendOpen::not_ours;
    }
    OVERLAPPED whole = at(0);
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        CloseHandle(file);
        return AppendOpen::failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return AppendOpen::opened;
}

std::int64_t LockedAppendFile::size()
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(as_handle(handle_), &size))
        return -1;
    return size.QuadPart;
}

bool LockedAppendFile::read_at(std::int64_t offset, void* bytes, std::size_t count)
{
    OVERLAPPED from = at(offset);
    DWORD read = 0;
    return ReadFile(as_handle(handle_), bytes, static_cast<DWORD>(count), &read, &from) && read == count;
}

bool LockedAppendFile::truncate(std::int64_t size)
{
    LARGE_INTEGER to{};
    to.QuadPart = size;
    return SetFilePointerEx(as_handle(handle_), to, nullptr, FILE_BEGIN) && SetEndOfFile(as_handle(handle_));
}

bool LockedAppendFile::append(const void* bytes, std::size_t count)
{
    // The lock keeps the end where it is between the two calls.
    const std::int64_t end = size();
    if (end < 0)
        return false;
    OVERLAPPED to = at(end);
    DWORD written = 0;
    return WriteFile(as_handle(handle_), bytes, static_cast<DWORD>(count), &written, &to) && written == count;
}

// The file's access list is not examined.
bool others_may_read(const std::string&)
{
    return false;
}

}  // namespace platform
