// Which server cgroups a start judges stale: those whose lock no one holds,
// whatever process the number in their name stands for here.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "supervisor/server_cgroup_posix.h"

namespace {

// The cgroup v2 of this process, when it can hold test cgroups below it.
std::string own_cgroup_folder()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, mount;
    while (std::getline(mounts, line)) {
        const std::size_t dash = line.find(" - cgroup2 ");
        if (dash != std::string::npos) {
            std::string fields[5];
            std::istringstream in(line.substr(0, dash));
            for (std::string& field : fields) {
                in >> field;
            }
            mount = fields[4];
            break;
        }
    }
    std::ifstream groups("/proc/self/cgroup");
    while (!mount.empty() && std::getline(groups, line)) {
        if (line.rfind("0::", 0) == 0) {
            return mount + (line.substr(3) == "/" ? "" : line.substr(3));
        }
    }
    return {};
}

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// A process that sits in the cgroup at path until it is killed.
pid_t sleeper_in(const std::string& path)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!write_text(path + "/cgroup.procs", "0")) {
            _exit(3);
        }
        for (;;) {
            pause();
        }
    }
    return child;
}

bool in_cgroup(pid_t pid, const std::string& path)
{
    std::ifstream procs(path + "/cgroup.procs");
    for (pid_t member; procs >> member;) {
        if (member == pid) {
            return true;
        }
    }
    return false;
}

bool wait_until_in(pid_t pid, const std::string& path)
{
    const std::int64_t deadline = platform::process_clock_ms() + 10000;
    while (!in_cgroup(pid, path) && platform::process_clock_ms() < deadline) {
        platform::sleep_ms(5);
    }
    return in_cgroup(pid, path);
}

// A process id that no process of this namespace has now.
pid_t unused_pid()
{
    for (pid_t pid = 4000000;; --pid) {
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            return pid;
        }
    }
}

void remove_cgroup(const std::string& path)
{
    write_text(path + "/cgroup.kill", "1");
    const std::int64_t deadline = platform::process_clock_ms() + 5000;
    while (rmdir(path.c_str()) != 0 && errno == EBUSY && platform::process_clock_ms() < deadline) {
        platform::sleep_ms(5);
    }
}

// A live pellomar's cgroup whose number is no process here (its pellomar
// runs in another pid namespace) stays, with its servers; one that no one
// holds goes, although its number is a live process (this one).
TEST(ServerCgroupPosix, StaleIsWhatNoLiveStartHolds)
{
    const std::string own = own_cgroup_folder();
    if (geteuid() != 0 || own.empty() || access((own + "/cgroup.procs").c_str(), W_OK) != 0) {
        GTEST_SKIP() << "needs root and a writable cgroup v2";
    }
    const std::string test = own + "/pm-cgroup-test-" + std::to_string(getpid());
    ASSERT_EQ(0, mkdir(test.c_str(), 0755));
    if (access((test + "/cgroup.kill").c_str(), F_OK) != 0) {
        rmdir(test.c_str());
        GTEST_SKIP() << "the kernel has no cgroup.kill";
    }
    const std::string live = test + "/pellomar-servers-" + std::to_string(unused_pid());
    const std::string stale = test + "/pellomar-servers-" + std::to_string(getpid());
    ASSERT_EQ(0, mkdir(live.c_str(), 0755));
    ASSERT_EQ(0, mkdir(stale.c_str(), 0755));
    const int held = open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
    const pid_t live_server = sleeper_in(live);
    const pid_t stale_server = sleeper_in(stale);
    ASSERT_TRUE(wait_until_in(live_server, live));
    ASSERT_TRUE(wait_until_in(stale_server, stale));

    // A start of pellomar in the test cgroup.
    const pid_t start = fork();
    if (start == 0) {
        if (!write_text(test + "/cgroup.procs", "0")) {
            _exit(3);
        }
        const ServerCgroup group = make_server_cgroup();
        _exit(group.procs_fd() >= 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(start, waitpid(start, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_TRUE(in_cgroup(live_server, live)) << "the live pellomar's server was killed";
    struct stat st {};
    EXPECT_NE(0, stat(stale.c_str(), &st)) << "the stale cgroup stayed";
    const std::int64_t deadline = platform::process_clock_ms() + 10000;
    pid_t ended = 0;
    while ((ended = waitpid(stale_server, &status, WNOHANG)) == 0 && platform::process_clock_ms() < deadline) {
        platform::sleep_ms(5);
    }
    EXPECT_EQ(stale_server, ended) << "the stale cgroup's server still runs";

    kill(live_server, SIGKILL);
    kill(stale_server, SIGKILL);
    waitpid(live_server, &status, 0);
    waitpid(stale_server, &status, 0);
    close(held);
    remove_cgroup(live);
    remove_cgroup(stale);
    remove_cgroup(test + "/pellomar-servers-" + std::to_string(start));
    remove_cgroup(test);
}

}  // namespace
