#include "testkit/os.h"

#include <windows.h>

namespace kitos {

namespace {

HANDLE process_of(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

#if defined(__GNUC__) && defined(__x86_64__)
bool running_under_wine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#endif

}  // namespace

unsigned long process_id()
{
    return GetCurrentProcessId();
}

unsigned long host_process_id()
{
    // Wine runs every Windows process as one Linux process and leaves the
    // Linux kernel to answer its system calls: getpid (39 on x86-64) gives
    // the id that the host knows. Files are opened by the Wine server, so
    // /proc/self is no way to it.
#if defined(__GNUC__) && defined(__x86_64__)
    if (running_under_wine()) {
        long pid = 0;
        asm volatile("syscall" : "=a"(pid) : "a"(39L) : "rcx", "r11", "memory");
        if (pid > 0) {
            return static_cast<unsigned long>(pid);
        }
    }
#endif
    return process_id();
}

std::string program_dir()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string result(path, length);
    std::size_t slash = result.find_last_of("\\/");
    return slash == std::string::npos ? "." : result.substr(0, slash);
}

bool set_env(const std::string& name, const std::string& value)
{
    // Both the process environment and the C runtime's copy, which getenv reads.
    return SetEnvironmentVariableA(name.c_str(), value.c_str()) && _putenv_s(name.c_str(), value.c_str()) == 0;
}

int Child::wait_exit(int timeout_ms)
{
    if (handle_ == -1) {
        return -1;
    }
    if (WaitForSingleObject(process_of(handle_), static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_of(handle_), &code);
    CloseHandle(process_of(handle_));
    handle_ = -1;
    return static_cast<int>(code);
}

void Child::terminate()
{
    if (handle_ == -1) {
        return;
    }
    TerminateProcess(process_of(handle_), 1);
    WaitForSingleObject(process_of(handle_), INFINITE);
    CloseHandle(process_of(handle_));
    handle_ = -1;
}

Child spawn_child(const std::vector<std::string>& argv)
{
    std::string command_line;
    for (const std::string& arg : argv) {
        if (!command_line.empty()) {
            command_line += ' ';
        }
        command_line += '"' + arg + '"';
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return {};
    }
    CloseHandle(process.hThread);
    return Child(reinterpret_cast<std::intptr_t>(process.hProcess));
}

Library::Library(const std::string& path) : handle_(LoadLibraryA(path.c_str())) {}

Library::~Library()
{
    if (handle_) {
        FreeLibrary(static_cast<HMODULE>(handle_));
    }
}

void* Library::symbol(const char* name) const
{
    return handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)) : nullptr;
}

}  // namespace kitos
