/*
 * Starts, watches and ends processes with fork, signals and /proc. process_ended only reads /proc,
 * so it also works for processes that are not children of the test and leaves their exit status
 * alone. A sleeper from start_unrelated_sleeper remains a child of the test until
 * end_unrelated_sleeper kills and reaps it.
 */
#include "testsupport/processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "supervisor/instance.h"

std::string sleeper_command()
{
    return "sleep 60";  // found on the search path
}

bool process_ended(std::uint32_t pid, int timeout_ms)
{
    // The look comes before the time check, so a timeout of 0 still looks once; 25 looks at 0, 10,
    // 20 and 30 ms.
    for (int waited = 0;; waited += 10) {
        // The state letter follows the command name in parentheses; a zombie
        // has ended, only its parent has not reaped it yet.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return true;
        }
        // Searches from the end because the command name may itself hold a ')': in "12 (a) b) Z 1"
        // the state is two places after the last one.
        const std::size_t name_end = line.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] == 'Z' ||
            line[name_end + 2] == 'X') {
            return true;
        }
        if (waited >= timeout_ms) {
            return false;
        }
        usleep(10 * 1000);
    }
}

std::uint32_t start_unrelated_sleeper()
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The parent makes the same call, so the group is set whichever of the two runs first.
        setpgid(0, 0);
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit does not run the exit handlers or flush the buffers
        // copied from the parent.
        _exit(127);
    }
    if (pid < 0) {
        return 0;
    }
    setpgid(pid, pid);  // its own group before we return, as our servers have
    return static_cast<std::uint32_t>(pid);
}

void end_unrelated_sleeper(std::uint32_t pid)
{
    kill(static_cast<pid_t>(pid), SIGKILL);
    waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

std::uint32_t instance_code_in_other_process(const std::string& name)
{
    const pid_t pid = fork();
    if (pid == 0) {
        InstanceMutex handle;
        // An exit status carries only 8 bits, so a code of 300 would arrive as 44.
        _exit(static_cast<int>(create_instance_mutex(name.c_str(), &handle) & 0xFF));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The failure value lies outside 0 to 255, so it cannot be mistaken for a code from the child.
    return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0xFFFFFFFF;
}

void release_instance(InstanceMutex handle)
{
    close(static_cast<int>(handle.os_handle));
    if (handle.lock_handle >= 0) {
        close(static_cast<int>(handle.lock_handle));
    }
}
