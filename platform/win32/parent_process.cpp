// The Windows part of platform/parent_process.h:
// the process that started us and its end.
#include "platform/parent_process.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"
#include <tlhelp32.h>

namespace platform {
namespace {

// SYNCHRONIZE handles, held for the life of the process; never inherited.
HANDLE s_parent = nullptr;
HANDLE s_pipe_process = nullptr;  // the other end of standard input's pipe
DWORD s_pipe_process_id = 0;
// The parent, or the process at the other end of standard input, had ended
// before start-up could hold it.
bool s_gone_before_hold = false;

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

// A process that was there when we were created, by its id; null when it
// cannot be held. The id may already belong to another process when that
// one has ended: a process created after us is not the one we were given.
// Either way it counts as gone; a refusal of the system tells nothing.
UniqueHandle hold_process(DWORD id)
{
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {  // no process has the id
            s_gone_before_hold = true;
        }
        return nullptr;
    }
    const ULONGLONG created = creation_time(process.get());
    if (created == 0) {
        return nullptr;
    }
    if (created > creation_time(GetCurrentProcess())) {
        s_gone_before_hold = true;
        return nullptr;
    }
    return process;
}

// The process at the other end of standard input when that is a pipe (an
// anonymous pipe is a named pipe too): the client of our server end, or the
// server of our client end; for a CreatePipe pipe the process that made it.
// 0 where the system cannot tell (a console, a file, Wine's host pipes).
DWORD stdin_pipe_peer()
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD flags = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE ||
        !GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr)) {
        return 0;
    }
    ULONG peer = 0;
    const BOOL known = (flags & PIPE_SERVER_END) != 0 ? GetNamedPipeClientProcessId(input, &peer)
                                                      : GetNamedPipeServerProcessId(input, &peer);
    return known ? peer : 0;
}

}  // namespace

std::uint32_t hold_parent_process()
{
    const DWORD id = parent_id();
    if (id != 0) {
        s_parent = hold_process(id).release();
    }
    const DWORD peer = stdin_pipe_peer();
    if (peer != 0 && peer != id && peer != GetCurrentProcessId()) {
        s_pipe_process = hold_process(peer).release();
        s_pipe_process_id = s_pipe_process != nullptr ? peer : 0;
    }
    return s_parent != nullptr ? id : 0;
}

std::uint32_t stdin_pipe_process()
{
    return s_pipe_process_id;
}

bool parent_process_ended()
{
    const auto ended = [](HANDLE process) {
        return process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    };
    return s_gone_before_hold || ended(s_parent) || ended(s_pipe_process);
}

}  // namespace platform
