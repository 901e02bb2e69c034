/*
 * Implements process, environment and library services with POSIX calls. A Child holds a process
 * id from spawn_child until wait_exit or terminate reaps it. Either one then resets the handle to
 * -1, since the system may give a reaped id to another process.
 */
#include "testkit/os.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kitos {

unsigned long process_id()
{
    return static_cast<unsigned long>(getpid());
}

unsigned long host_process_id()
{
    return process_id();
}

std::string program_dir()
{
    std::string path(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) {
        return ".";
    }
    // readlink adds no terminator and returns the length, so the buffer is cut to it.
    path.resize(static_cast<std::size_t>(length));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool set_env(const std::string& name, const std::string& value)
{
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

int Child::wait_exit(int timeout_ms)
{
    if (handle_ == -1) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        // WNOHANG keeps the call from blocking, so the deadline can be checked every 10 ms. A
        // timeout of 0 still looks once.
        pid_t done = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
        if (done == static_cast<pid_t>(handle_)) {
            handle_ = -1;
            // A program ended by a signal reports as shells do: SIGTERM, 15, gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::terminate()
{
    if (handle_ == -1) {
        return;
    }
    kill(static_cast<pid_t>(handle_), SIGTERM);
    // Reaps the child so that no zombie stays; this waits without limit if the child ignores
    // SIGTERM.
    waitpid(static_cast<pid_t>(handle_), nullptr, 0);
    handle_ = -1;
}

Child spawn_child(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        // The pointers borrow from argv, which outlives the spawn call.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a usable path.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return {};
    }
    return Child(pid);
}

// RTLD_NOW makes an unresolved function fail the load here rather than at its first call.
Library::Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

Library::~Library()
{
    if (handle_) {
        dlclose(handle_);
    }
}

void* Library::symbol(const char* name) const
{
    return handle_ ? dlsym(handle_, name) : nullptr;
}

}  // namespace kitos
