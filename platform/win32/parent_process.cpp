#include "platform/parent_process.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"
#include <tlhelp32.h>

namespace platform {
namespace {

// A SYNCHRONIZE handle, held for the life of the process; never inherited.
HANDLE s_parent = nullptr;

DWORD parent_id()
{
    const UniqueHandle owned = owned_unless_invalid(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!owned) {
        return 0;
    }
    HANDLE snapshot = owned.get();
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    return parent;
}

ULONGLONG creation_time(HANDLE process)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

// The id that the system recorded may already belong to another process
// when the parent has ended: a process created after us is not our parent.
std::uint32_t hold_parent_process()
{
    const DWORD id = parent_id();
    if (id == 0) {
        return 0;
    }
    UniqueHandle parent(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!parent) {
        return 0;
    }
    const ULONGLONG parent_created = creation_time(parent.get());
    if (parent_created == 0 || parent_created > creation_time(GetCurrentProcess())) {
        return 0;
    }
    s_parent = parent.release();
    return id;
}

bool parent_process_ended()
{
    return s_parent != nullptr && WaitForSingleObject(s_parent, 0) == WAIT_OBJECT_0;
}

}  // namespace platform
