// The Windows part of platform/append_file.h:
// a file that processes append to one at a time.
#include "platform/append_file.h"

#include <vector>
#include <windows.h>
#include <aclapi.h>

#include "platform/append_file_wait.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

constexpr DWORD kLockRetryMs = 1;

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

std::int64_t file_length(HANDLE file)
{
    LARGE_INTEGER size{};
    return GetFileSizeEx(file, &size) ? size.QuadPart : -1;
}

OVERLAPPED at(std::int64_t offset)
{
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return overlapped;
}

// The SIDs of the process's user and of the default owner of what it
// creates (the Administrators group in an elevated process).
struct TokenSids {
    std::vector<BYTE> user, owner;
};

bool token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>& out)
{
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    out.resize(size);
    return size > 0 && GetTokenInformation(token, kind, out.data(), size, &size);
}

bool token_sids(TokenSids& sids)
{
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        return false;
    }
    const UniqueHandle token(raw_token);
    return token_information(raw_token, TokenUser, sids.user) && token_information(raw_token, TokenOwner, sids.owner);
}

// The process's token does not change: its SIDs are read once.
const TokenSids* process_sids()
{
    static TokenSids sids;
    static const bool got = token_sids(sids);
    return got ? &sids : nullptr;
}

PSID user_sid(const TokenSids& sids)
{
    return reinterpret_cast<const TOKEN_USER*>(sids.user.data())->User.Sid;
}

PSID owner_sid(const TokenSids& sids)
{
    return reinterpret_cast<const TOKEN_OWNER*>(sids.owner.data())->Owner;
}

// Whether the file's owner is this process's user or its default owner.
bool owned_by_us(HANDLE file, const TokenSids& sids)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool ours = owner && (EqualSid(owner, user_sid(sids)) || EqualSid(owner, owner_sid(sids)));
    LocalFree(descriptor);
    return ours;
}

// A security descriptor whose access list lets the user alone in, without
// the entries the folder would pass on.
class PrivateFileSecurity {
public:
    explicit PrivateFileSecurity(const TokenSids& sids)
    {
        PSID user = user_sid(sids);
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        ok_ = InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
              AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) &&
              InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
              SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    }
    PrivateFileSecurity(const PrivateFileSecurity&) = delete;
    PrivateFileSecurity& operator=(const PrivateFileSecurity&) = delete;
    // Null (the folder's defaults) when the descriptor could not be built.
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

private:
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ok_ = false;
};

}  // namespace

LockedAppendFile::~LockedAppendFile()
{
    if (handle_ != -1) {
        CloseHandle(as_handle(handle_));  // releases the lock
    }
}

AppendOpen LockedAppendFile::open(const std::string& path, unsigned lock_wait_ms)
{
    const TokenSids* sids = process_sids();
    if (!sids) {
        return AppendOpen::failed;
    }
    // Not inheritable; a new file is the user's alone; a reparse point at the
    // name is opened itself, not followed, and then refused. Made once, like
    // the SIDs it is made of.
    static PrivateFileSecurity security(*sids);
    UniqueHandle owned = owned_unless_invalid(CreateFileW(
        widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!owned) {
        return open_error(GetLastError());
    }
    HANDLE file = owned.get();
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        !owned_by_us(file, *sids)) {
        return AppendOpen::not_ours;
    }
    // A waiting LockFileEx has no time-out: the lock is tried until the wait
    // is over.
    WaitBound bound(lock_wait_ms, file_length(file));
    for (;;) {
        OVERLAPPED whole = at(0);
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION || !bound.goes_on(file_length(file))) {
            return error == ERROR_LOCK_VIOLATION ? AppendOpen::busy : AppendOpen::failed;
        }
        Sleep(kLockRetryMs);
    }
    handle_ = reinterpret_cast<std::intptr_t>(owned.release());
    return AppendOpen::opened;
}

std::int64_t LockedAppendFile::size()
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(as_handle(handle_), &size)) {
        return -1;
    }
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
    if (end < 0) {
        return false;
    }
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
