/*
 * Runs the process tests through process_test_helper.exe, which must lie in the folder of the
 * running test program. start_helper builds the command line and hands the open process handle to
 * its caller, who must close it. For unrelated sleepers that handle waits in s_unrelated between
 * start_unrelated_sleeper and end_unrelated_sleeper.
 */
#include "testsupport/processes.h"

#include <windows.h>

#include <map>

#include "supervisor/instance.h"

namespace {

// The helper program beside the running test program.
std::string helper_command()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string helper(path, length);
    // Keeps the last separator: "C:\t\a.exe" leaves "C:\t\". With no separator npos + 1 is 0, and
    // the bare helper name remains.
    helper.erase(helper.find_last_of("\\/") + 1);
    // The quotes keep a path with spaces together as one argument.
    return "\"" + helper + "process_test_helper.exe\"";
}

// Starts the helper with the arguments; its process information, or zeros.
PROCESS_INFORMATION start_helper(const std::string& arguments)
{
    std::string command = helper_command() + " " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &created)) {
        CloseHandle(created.hThread);
    }
    // After a failed start this is still all zeros, which callers detect by the null hProcess.
    return created;
}

// Owns the handles, keyed by process id. An open handle also keeps Windows from giving the id to
// another process.
std::map<std::uint32_t, HANDLE> s_unrelated;

}  // namespace

std::string sleeper_command()
{
    return helper_command() + " sleep";
}

bool process_ended(std::uint32_t pid, int timeout_ms)
{
    // A process that has ended can still be opened while someone holds a handle to it; the wait
    // then succeeds at once.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true;
    }
    const bool ended = WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

std::uint32_t start_unrelated_sleeper()
{
    const PROCESS_INFORMATION created = start_helper("sleep");
    if (created.hProcess != nullptr) {
        s_unrelated[created.dwProcessId] = created.hProcess;
    }
    return created.dwProcessId;
}

void end_unrelated_sleeper(std::uint32_t pid)
{
    // The id must be one that start_unrelated_sleeper gave and that has not been ended yet.
    TerminateProcess(s_unrelated[pid], 1);
    CloseHandle(s_unrelated[pid]);
    s_unrelated.erase(pid);
}

std::uint32_t instance_code_in_other_process(const std::string& name)
{
    const PROCESS_INFORMATION created = start_helper("instance " + name);
    // Stays as the answer when the helper does not start.
    DWORD code = 0xFFFFFFFF;
    if (created.hProcess != nullptr) {
        WaitForSingleObject(created.hProcess, 30000);
        GetExitCodeProcess(created.hProcess, &code);
        CloseHandle(created.hProcess);
    }
    return code;
}

void release_instance(InstanceMutex handle)
{
    CloseHandle(reinterpret_cast<HANDLE>(handle.os_handle));
}
