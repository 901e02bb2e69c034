// Server processes on Windows: started suspended with the null device as
// their standard handles, and with those three handles as the only ones they
// inherit, placed in a kill-on-close job object that holds pellomar too, then
// resumed. They get no console: none of pellomar's (a Ctrl+C there would end
// a server while pellomar's shutdown still needs it) and no window of their
// own (where pellomar has no console, every start would open one). They end
// only through pellomar and its job.
//
// We keep the process handle of every server we started while it runs: an
// open handle keeps its id from passing to another process, so
// terminate_server, which acts only on ids in s_servers, reaches only
// processes that pellomar started.
#include "supervisor/servers.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/win32/unique_handle.h"
#include "supervisor/servers_win32.h"
#include "platform/win32/wide.h"

// On Windows the server of the alternative library is always pellomar's own.
const bool kSystemServerAllowed = false;

namespace {

struct Server {
    DWORD pid;
    UniqueHandle process;
};

// Guards the state below: launches on the main thread, termination and the
// closing of the job on the thread that shuts down.
std::mutex s_lock;
// Closed only by close_job, never by a destructor: closing the last handle
// from inside the job ends pellomar, and the process's end closes it anyway.
HANDLE s_hJob = INVALID_HANDLE_VALUE;
bool s_job_closed = false;
std::vector<Server> s_servers;
DWORD s_launch_error = ERROR_SUCCESS;  // of the last launch that failed; main thread only

bool job_exists()
{
    return s_hJob != nullptr && s_hJob != INVALID_HANDLE_VALUE;
}

UniqueHandle open_null_device(DWORD access, SECURITY_ATTRIBUTES* inheritable)
{
    return owned_unless_invalid(CreateFileA("NUL", access, 0, inheritable, OPEN_EXISTING, 0, nullptr));
}

// Without the job, nothing ends the servers with pellomar; start-up goes on.
void join_job(HANDLE process, const char* whose)
{
    if (!AssignProcessToJobObject(s_hJob, process)) {
        log_printf(5, "Could not AssignProcessToJobObject (%s): 0x%08X", whose, static_cast<unsigned>(GetLastError()));
    }
}

void create_job()
{
    s_hJob = CreateJobObjectA(nullptr, nullptr);
    join_job(GetCurrentProcess(), "pellomar");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(s_hJob, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        log_printf(5, "Could not SetInformationJobObject: 0x%08X %p", static_cast<unsigned>(GetLastError()), s_hJob);
    }
}

// A parent that hands us pipes usually makes them inheritable; the servers
// must get the null device and none of our own standard handles. The handle
// list already keeps them out; this guards the case of a system that ignores
// the list.
void keep_standard_handles_from_servers()
{
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
        }
    }
}

// The attribute list that names the only handles a server inherits.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles))
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return;
        }
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles()
    {
        if (list_ != nullptr) {
            DeleteProcThreadAttributeList(list_);
        }
    }

    // Null when the list could not be made.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;  // the list refers to this array
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// ERROR_SUCCESS when the path names a file, else why it does not.
DWORD program_file_error(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(platform::widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError();
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

// The program file of the command, or empty with the line that says why
// it was not found (logged by the caller).
std::string find_program_file(const char* command, std::string& why)
{
    const std::string program = program_of(command);
    const std::string self = platform::module_path();
    std::string file = program_file(program, self.substr(0, self.find_last_of("\\/") + 1));
    if (file.empty()) {
        s_launch_error = ERROR_BAD_PATHNAME;
        why = "launch_server: the program '" + program +
              "' depends on the current drive or folder: give its full path, or one relative to pellomar's folder";
        return {};
    }
    s_launch_error = program_file_error(file);
    if (s_launch_error == ERROR_SUCCESS) {
        return file;
    }
    why = "launch_server: no program file '" + file + "'";
    if (file != program) {
        why += " (the program '" + program + "' of the command, in pellomar's folder)";
    }
    if (unquoted_with_blank(command)) {
        why += ": a program path that holds a blank must be quoted";
    }
    return {};
}

void drop_ended_servers()
{
    std::erase_if(s_servers,
                  [](const Server& server) { return WaitForSingleObject(server.process.get(), 0) == WAIT_OBJECT_0; });
}

}  // namespace

// CreateProcess, left to find the program itself, tries every blank of an
// unquoted path as its end (C:\Program.exe for C:\Program Files\...); we
// never run a shorter path.
std::string program_of(const std::string& command)
{
    if (!command.empty() && command[0] == '"') {
        const std::size_t close = command.find('"', 1);
        return command.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return command.substr(0, command.find_first_of(" \t"));
}

bool unquoted_with_blank(const std::string& command)
{
    return !command.starts_with('"') && command.find_first_of(" \t") != std::string::npos;
}

std::string program_file(const std::string& program, const std::string& module_dir)
{
    if (platform::path_is_full(program)) {
        return program;
    }
    if (program.starts_with('\\') || program.starts_with('/') || (program.size() > 1 && program[1] == ':')) {
        return {};
    }
    return module_dir + program;
}

std::uint32_t launch_server(const char* command)
{
    s_launch_error = ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(s_lock);
    if (s_job_closed) {
        return 0;
    }
    drop_ended_servers();
    std::string why;
    const std::string program = find_program_file(command, why);
    if (program.empty()) {
        log_printf(3, "%s", why.c_str());
        return 0;
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null_in = open_null_device(GENERIC_READ, &inheritable);
    UniqueHandle null_out = open_null_device(GENERIC_WRITE, &inheritable);
    UniqueHandle null_err = open_null_device(GENERIC_WRITE, &inheritable);
    if (!null_in || !null_out || !null_err) {
        s_launch_error = GetLastError();
        return 0;
    }
    InheritedHandles inherited({null_in.get(), null_out.get(), null_err.get()});
    if (inherited.get() == nullptr) {
        s_launch_error = GetLastError();
        return 0;
    }
    std::wstring command_copy = platform::widen(command);  // the creation call may write into it
    if (!job_exists()) {
        create_job();
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = null_out.get();
    startup.StartupInfo.hStdError = null_err.get();
    startup.lpAttributeList = inherited.get();
    PROCESS_INFORMATION created{};
    keep_standard_handles_from_servers();
    if (!CreateProcessW(platform::widen(program).c_str(), command_copy.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup.StartupInfo, &created)) {
        s_launch_error = GetLastError();
        return 0;
    }
    UniqueHandle process(created.hProcess);
    UniqueHandle thread(created.hThread);
    if (s_hJob != INVALID_HANDLE_VALUE) {
        join_job(process.get(), "server");
    }
    ResumeThread(thread.get());
    s_servers.push_back({created.dwProcessId, std::move(process)});
    return created.dwProcessId;
}

std::string launch_error_text()
{
    return s_launch_error == ERROR_SUCCESS ? std::string() : platform::system_error_text(s_launch_error);
}

void terminate_server(std::uint32_t pid)
{
    std::lock_guard<std::mutex> lock(s_lock);
    if (std::none_of(s_servers.begin(), s_servers.end(), [pid](const Server& s) { return s.pid == pid; })) {
        return;
    }
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (process && process.get() != INVALID_HANDLE_VALUE) {
        TerminateProcess(process.get(), 0);
    }
}

void close_job()
{
    std::lock_guard<std::mutex> lock(s_lock);
    s_job_closed = true;
    // Also the servers that could not join the job.
    for (const Server& server : s_servers) {
        TerminateProcess(server.process.get(), 0);
    }
    if (!job_exists()) {
        return;
    }
    // Closing the job's last handle would end every process in it, pellomar
    // too; ending them through the job gives the same end with status 0, and
    // Wine's server fails when a member closes its own kill-on-close job.
    // Where pellomar is in the job, this call does not come back.
    TerminateJobObject(s_hJob, 0);
    CloseHandle(s_hJob);
}

void collect_ended_servers()
{
    std::lock_guard<std::mutex> lock(s_lock);
    drop_ended_servers();
}

int live_server_count()
{
    std::lock_guard<std::mutex> lock(s_lock);
    drop_ended_servers();
    return static_cast<int>(s_servers.size());
}
