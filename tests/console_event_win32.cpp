// pm-console-event PID EVENT: delivers the console control event EVENT
// (0 Ctrl+C, 1 Ctrl+Break, 2 close, 5 log-off, 6 shutdown) to the process
// PID the way the console does: a thread of that process runs the system's
// CtrlRoutine, which calls the process's handler routines. The end-to-end
// suites use it under Wine, where no console sends these events to a program
// started by a test. Exit status 0 once the thread has started.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: pm-console-event PID EVENT\n", stderr);
        return 2;
    }
    const DWORD pid = std::strtoul(argv[1], nullptr, 0);
    const DWORD event = std::strtoul(argv[2], nullptr, 0);
    // kernel32 is at the same address in every process of a session.
    auto* routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CtrlRoutine")));
    if (routine == nullptr) {
        std::fputs("pm-console-event: kernel32 has no CtrlRoutine\n", stderr);
        return 1;
    }
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                     PROCESS_VM_WRITE | PROCESS_VM_READ,
                                 FALSE, pid);
    if (process == nullptr) {
        std::fprintf(stderr, "pm-console-event: OpenProcess(%lu) failed: %lu\n", pid, GetLastError());
        return 1;
    }
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                       reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    if (thread == nullptr) {
        std::fprintf(stderr, "pm-console-event: CreateRemoteThread failed: %lu\n", GetLastError());
        CloseHandle(process);
        return 1;
    }
    CloseHandle(thread);
    CloseHandle(process);
    return 0;
}
