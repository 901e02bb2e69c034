// Server processes on POSIX systems. A command line is split into words and
// run with fork and exec, never through a shell. Each server leads its own
// process group, has the null device as its standard streams, inherits no
// other descriptor (but its own program file, when that is a script), and
// gets SIGKILL when pellomar ends (parent-death signal) or when the job is
// closed (its whole group). Its program is run from the descriptor that the
// owner and mode walk (platform/posix/path_trust.h) checked.
//
// The job is what reaches the processes that a server starts in turn, also
// one that leaves the server's group with setsid: pellomar is a child
// subreaper, so an orphaned descendant becomes its child, and closing the job
// kills the servers' groups, then every child pellomar still has, until none
// is left. Where a delegated cgroup v2 is writable, the servers also run in a
// cgroup of their own (server_cgroup_posix.h), which closing the job kills as
// a whole.
//
// A server stays our unreaped child until we reap it here, so its id cannot
// pass to another process while we still know it: terminate_server and
// close_job signal only ids in s_children. This needs SIGCHLD not to be
// ignored (the kernel would then reap the children by itself).
#include "supervisor/servers.h"
#include "supervisor/servers_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/posix/path_trust.h"
#include "platform/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/system_error.h"
#include "supervisor/server_cgroup_posix.h"

// pcscd, socket-activated, serves PC/SC when no server command is given.
const bool kSystemServerAllowed = true;

namespace {

// Guards the two below: launches on the main thread, termination and the
// closing of the job on the thread that shuts down.
std::mutex s_lock;
std::vector<pid_t> s_children;  // servers started and not yet reaped

// A server that ends this soon after its start did not get going (another
// pcscd holds the socket, no permission): its status is logged.
constexpr std::int64_t kEarlyEndMs = 5000;
struct Started {
    pid_t pid;
    std::int64_t at_ms;
    std::string program;
};
std::vector<Started> s_started;         // servers started less than kEarlyEndMs ago, or not yet seen ending
std::vector<std::string> s_early_ends;  // lines for the next collect_ended_servers
bool s_job_made = false;
bool s_job_closed = false;
ServerCgroup s_cgroup;
int s_launch_error = 0;  // errno of the last launch that failed, 0 for none; main thread only

// How long closing the job goes on ending the descendants that keep coming.
constexpr unsigned kDescendantsDeadlineMs = 3000;

// Reaps every child that has ended: the servers, and the descendants that
// were adopted when their parent ended.
// One line on how a server that ended early ended.
void note_early_end(pid_t pid, int status)
{
    const std::int64_t now = platform::process_clock_ms();
    const auto started =
        std::find_if(s_started.begin(), s_started.end(), [pid](const Started& s) { return s.pid == pid; });
    if (started == s_started.end()) {
        return;
    }
    const std::int64_t after = now - started->at_ms;
    std::string how;
    if (WIFEXITED(status)) {
        how = "with exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        how = "by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    if (after < kEarlyEndMs && !how.empty()) {
        s_early_ends.push_back("launch_server: the server PID=" + std::to_string(pid) + " ('" + started->program +
                               "') ended " + std::to_string(after) + " ms after its start " + how +
                               "; run its command by hand to see its own messages");
    }
    s_started.erase(started);
}

void reap_ended_servers()
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0 || (pid < 0 && errno == EINTR)) {
        if (pid > 0) {
            note_early_end(pid, status);
        }
        std::erase(s_children, pid);
    }
    // Servers past their first seconds are no longer watched for it.
    const std::int64_t now = platform::process_clock_ms();
    std::erase_if(s_started, [now](const Started& s) { return now - s.at_ms >= kEarlyEndMs; });
}

// True when /proc shows the processes of our own pid namespace (it does
// not inside an unshared pid namespace without a /proc of its own): only
// then are the parent ids in it ours to compare with.
bool proc_is_ours()
{
    std::ifstream stat("/proc/self/stat");
    long pid = 0;
    return stat >> pid && pid == getpid();
}

// The processes whose parent is pellomar, from /proc; none when /proc is
// another pid namespace's.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    if (!proc_is_ours()) {
        return children;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        std::getline(stat, text);
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 4 > text.size()) {
            continue;
        }
        if (std::atoi(text.c_str() + close + 4) == self) {
            children.push_back(pid);
        }
    }
    closedir(proc);
    return children;
}

// Kills and reaps every child until none is left: a killed process's own
// children become ours (we are their subreaper) and are killed in turn.
void end_descendants()
{
    const std::int64_t deadline = platform::process_clock_ms() + kDescendantsDeadlineMs;
    for (;;) {
        for (pid_t pid : own_children()) {
            kill(pid, SIGKILL);
        }
        int status = 0;
        const pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped < 0 && errno == ECHILD) {
            break;
        }
        if (reaped > 0) {
            std::erase(s_children, reaped);
            continue;
        }
        if (platform::process_clock_ms() >= deadline) {
            break;
        }
        platform::sleep_ms(5);
    }
}

// The job: pellomar becomes the subreaper of everything the servers start,
// and the servers' cgroup is made where one can be.
void make_job()
{
    s_job_made = true;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    s_cgroup = make_server_cgroup();
}

// What the child needs between fork and exec, prepared before the fork: the
// child of a process with threads may only make async-signal-safe calls.
struct ChildSetup {
    pid_t parent;
    int null_device;
    int report;        // write end of the close-on-exec pipe that carries an exec failure
    int cgroup_procs;  // the servers' cgroup.procs, or -1
    char* const* argv;
    const std::vector<UniqueFd>* programs;  // the checked program files, in the order they are tried
    sigset_t no_signals;
    struct sigaction default_action;  // for SIGPIPE, which pellomar ignores
};

[[noreturn]] void run_child(const ChildSetup& setup)
{
    // The signal comes when the thread that forked ends, and pellomar's
    // launches all run on its main thread, which lives as long as the process.
    int error = ENOENT;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || setpgid(0, 0) != 0 || dup2(setup.null_device, 0) < 0 ||
        dup2(setup.null_device, 1) < 0 || dup2(setup.null_device, 2) < 0) {
        error = errno;
    } else if (getppid() != setup.parent) {
        _exit(127);  // pellomar ended before the signal was armed
    } else {
        // Every other descriptor closes at exec. On a kernel without
        // close_range the server inherits them instead of not starting.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigprocmask(SIG_SETMASK, &setup.no_signals, nullptr);
        sigaction(SIGPIPE, &setup.default_action, nullptr);
        if (setup.cgroup_procs >= 0) {
            // Moves this process; without it the server still runs.
            [[maybe_unused]] const ssize_t moved = write(setup.cgroup_procs, "0", 1);
        }
        bool denied = false;
        for (const UniqueFd& program : *setup.programs) {
            fexecve(program.get(), setup.argv, environ);
            if (errno == ENOENT) {
                // A script: its interpreter opens it by the descriptor's
                // name, which must then stay open.
                fcntl(program.get(), F_SETFD, 0);
                fexecve(program.get(), setup.argv, environ);
            }
            denied = denied || errno == EACCES;
            error = errno;
        }
        if (denied) {
            error = EACCES;
        }
    }
    while (write(setup.report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Where a program that exec did not find was looked for.
std::string missing_program_line(const std::string& program, const std::vector<std::string>& candidates,
                                 const char* search_path)
{
    if (program.find('/') == std::string::npos) {
        return "launch_server: no program '" + program + "' in the folders of PATH ('" +
               (search_path != nullptr ? search_path : "/bin:/usr/bin") + "')";
    }
    std::string line = "launch_server: no program file '" + candidates.front() + "'";
    if (candidates.front() != program) {
        line += " (the program '" + program + "' of the command, in pellomar's folder)";
    }
    return line;
}

// Opens the first of the candidates that are there, and those after it up
// to one that is not used, checked by the walk of platform/posix/path_trust.h. A
// program that others could change is not run: its line is logged and
// error says EACCES.
std::vector<UniqueFd> checked_programs(const std::vector<std::string>& candidates, int& error)
{
    std::vector<UniqueFd> programs;
    error = ENOENT;
    for (const std::string& candidate : candidates) {
        platform::CheckedFile file = platform::open_checked_file(candidate, platform::Opening::program);
        if (file.fd.valid()) {
            programs.push_back(std::move(file.fd));
            continue;
        }
        if (file.not_regular || (file.refusal.empty() && file.error != ENOENT && file.error != ENOTDIR)) {
            error = file.not_regular ? EACCES : file.error;  // as exec would say, and on to the next
            continue;
        }
        if (!file.refusal.empty()) {
            if (programs.empty()) {
                log_printf(3, "launch_server: the program file '%s' is not used: %s", candidate.c_str(),
                           file.refusal.c_str());
                error = EACCES;
            }
            break;
        }
    }
    return programs;
}

}  // namespace

bool leaves_program_folder(const std::string& program)
{
    if (program.starts_with('/') || program.find('/') == std::string::npos) {
        return false;
    }
    int depth = 0;
    std::size_t start = 0;
    while (start < program.size()) {
        std::size_t slash = program.find('/', start);
        if (slash == std::string::npos) {
            slash = program.size();
        }
        const std::string_view name(program.data() + start, slash - start);
        if (name == "..") {
            if (--depth < 0) {
                return true;
            }
        } else if (!name.empty() && name != ".") {
            ++depth;
        }
        start = slash + 1;
    }
    return false;
}

std::vector<std::string> split_command_line(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            continue;
        }
        in_word = true;
        if (c == '\\') {
            // Quotes the next character; a backslash at the very end stays.
            word += i + 1 < line.size() ? line[++i] : c;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) {
                return {};
            }
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            // Inside double quotes a backslash quotes only $ ` " and itself.
            for (++i;; ++i) {
                if (i >= line.size()) {
                    return {};
                }
                if (line[i] == '"') {
                    break;
                }
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                word += line[i];
            }
        } else {
            word += c;
        }
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<std::string> program_candidates(const std::string& program, const char* search_path,
                                            const std::string& module_dir)
{
    if (program.empty()) {
        return {};
    }
    if (program.starts_with('/')) {
        return {program};
    }
    if (program.find('/') != std::string::npos) {
        return {module_dir + program};
    }
    std::vector<std::string> candidates;
    std::string_view folders = search_path != nullptr ? search_path : "/bin:/usr/bin";
    for (;;) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        candidates.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (colon == std::string_view::npos) {
            return candidates;
        }
        folders.remove_prefix(colon + 1);
    }
}

std::uint32_t launch_server(const char* command)
{
    s_launch_error = 0;
    std::vector<std::string> words = split_command_line(command);
    if (words.empty()) {
        return 0;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const char* search_path = std::getenv("PATH");
    const std::string self = platform::module_path();
    if (leaves_program_folder(words[0])) {
        log_printf(3,
                   "launch_server: the program '%s' of the command leaves pellomar's folder: name it by its full path",
                   words[0].c_str());
        s_launch_error = errno = EACCES;
        return 0;
    }
    const std::vector<std::string> candidates =
        program_candidates(words[0], search_path, self.substr(0, self.find_last_of('/') + 1));
    int lookup_error = 0;
    const std::vector<UniqueFd> programs = checked_programs(candidates, lookup_error);
    if (programs.empty()) {
        if (lookup_error == ENOENT) {
            log_printf(3, "%s", missing_program_line(words[0], candidates, search_path).c_str());
        }
        s_launch_error = errno = lookup_error;
        return 0;
    }

    std::lock_guard<std::mutex> lock(s_lock);
    if (s_job_closed) {
        return 0;
    }
    if (!s_job_made) {
        make_job();
    }
    reap_ended_servers();
    UniqueFd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    int report[2];
    if (null_device.get() < 0 || pipe2(report, O_CLOEXEC) != 0) {
        s_launch_error = errno;
        return 0;
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    ChildSetup setup{getpid(), null_device.get(), report_write.get(), s_cgroup.procs_fd(), argv.data(), &programs, {},
                     {}};
    sigemptyset(&setup.no_signals);
    setup.default_action.sa_handler = SIG_DFL;

    const pid_t pid = fork();
    if (pid < 0) {
        s_launch_error = errno;
        return 0;
    }
    if (pid == 0) {
        run_child(setup);
    }
    // The pipe reports an exec failure, or reaches its end when exec closes it.
    report_write.reset();
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report_read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (exec_error == ENOENT) {
            log_printf(3, "%s", missing_program_line(words[0], candidates, search_path).c_str());
        }
        s_launch_error = exec_error;
        return 0;
    }
    s_children.push_back(pid);
    s_started.push_back({pid, platform::process_clock_ms(), words[0]});
    return static_cast<std::uint32_t>(pid);
}

std::string launch_error_text()
{
    return s_launch_error == 0 ? std::string()
                               : platform::system_error_text(static_cast<unsigned long>(s_launch_error));
}

void terminate_server(std::uint32_t pid)
{
    std::lock_guard<std::mutex> lock(s_lock);
    if (std::find(s_children.begin(), s_children.end(), static_cast<pid_t>(pid)) != s_children.end()) {
        kill(-static_cast<pid_t>(pid), SIGKILL);
    }
}

void close_job()
{
    std::lock_guard<std::mutex> lock(s_lock);
    s_job_closed = true;
    for (pid_t pid : s_children) {
        kill(-pid, SIGKILL);
    }
    s_cgroup.kill_all();
    end_descendants();
    s_cgroup.remove();
}

void collect_ended_servers()
{
    std::vector<std::string> early_ends;
    {
        std::lock_guard<std::mutex> lock(s_lock);
        reap_ended_servers();
        early_ends.swap(s_early_ends);
    }
    for (const std::string& line : early_ends) {
        log_printf(3, "%s", line.c_str());
    }
}

int live_server_count()
{
    std::lock_guard<std::mutex> lock(s_lock);
    reap_ended_servers();
    return static_cast<int>(s_children.size());
}
