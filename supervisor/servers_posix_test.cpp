#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/system_error.h"
#include "supervisor/servers.h"
#include "supervisor/servers_posix.h"
#include "testsupport/processes.h"
#include "testsupport/recording_log.h"

namespace {

using Words = std::vector<std::string>;

struct SplitCase {
    const char* line;
    Words words;
};

using Descriptors = std::map<int, std::string>;

// Descriptor number to what it refers to, for a process.
Descriptors open_descriptors(pid_t pid)
{
    Descriptors result;
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error) {  // else closed while we looked
            result[std::stoi(entry.path().filename().string())] = target.string();
        }
    }
    return result;
}

// The process's descriptors once they equal expected, or as they are after
// two seconds: the program itself may open and close files as it starts.
Descriptors settled_descriptors(pid_t pid, const Descriptors& expected)
{
    Descriptors now = open_descriptors(pid);
    for (int waited = 0; now != expected && waited < 2000; waited += 10) {
        usleep(10 * 1000);
        now = open_descriptors(pid);
    }
    return now;
}

std::string status_field(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":\t", 0) == 0) {
            return line.substr(field.size() + 2);
        }
    }
    return {};
}

// Runs body in a forked child process, for steps that cannot be undone;
// body's result as the child's exit status, or -1 when it did not exit.
int in_child_process(const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServerFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/servers_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Launches a shell as the server that starts a sleeper of its own in the
    // background; gives the server's id and the sleeper's, or zeros.
    std::pair<std::uint32_t, std::uint32_t> launch_with_grandchild()
    {
        const std::string id_file = folder_ + "/grandchild";
        const std::string command = "/bin/sh -c 'sleep 60 & echo $! >" + id_file + "; wait'";
        const std::uint32_t server = launch_server(command.c_str());
        for (int waited = 0; server != 0 && waited < 5000; waited += 10) {
            std::ifstream file(id_file);
            std::uint32_t grandchild = 0;
            if (file >> grandchild) {
                return {server, grandchild};
            }
            usleep(10 * 1000);
        }
        return {server, 0};
    }

    std::string folder_;
};

}  // namespace

TEST(SplitCommandLine, QuotesAndBackslashesWithoutExpansion)
{
    const SplitCase cases[] = {
        {"", {}},
        {" \t ", {}},
        {"/bin/sleep 30", {"/bin/sleep", "30"}},
        {"  a   b\t", {"a", "b"}},
        {"a 'b  c' d", {"a", "b  c", "d"}},
        {"'it''s'", {"its"}},
        {"'a\\b \"c\"'", {"a\\b \"c\""}},
        {"\"a \\\"b\\\" \\$X \\\\ \\n 'q'\"", {"a \"b\" $X \\ \\n 'q'"}},
        {"a\\ b c\\\\ \\'d", {"a b", "c\\", "'d"}},
        {"x '' \"\"", {"x", "", ""}},
        {"pre'mid'\"post\"end", {"premidpostend"}},
        {"a|b;c&d>e <f $HOME `id` * ~ #x", {"a|b;c&d>e", "<f", "$HOME", "`id`", "*", "~", "#x"}},
        {"trailing\\", {"trailing\\"}},
        {"'unterminated", {}},
        {"ok \"unterminated", {}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
    }
}

TEST(ProgramCandidates, SearchPathOnlyForBareNamesAndPellomarsFolderForRelativePaths)
{
    EXPECT_EQ(program_candidates("/bin/x", "/a", "/pm/"), (Words{"/bin/x"}));
    EXPECT_EQ(program_candidates("sub/x", "/a", "/pm/"), (Words{"/pm/sub/x"}));
    EXPECT_EQ(program_candidates("./x", "/a", "/pm/"), (Words{"/pm/./x"}));
    EXPECT_EQ(program_candidates("x", "/a::/b", "/pm/"), (Words{"/a/x", "x", "/b/x"}));
    EXPECT_EQ(program_candidates("x", nullptr, "/pm/"), (Words{"/bin/x", "/usr/bin/x"}));
    EXPECT_EQ(program_candidates("", "/a", "/pm/"), Words{});
}

TEST(LeavesProgramFolder, OnlyARelativeNameWhoseDotsClimbAboveItsStart)
{
    const struct {
        const char* program;
        bool leaves;
    } cases[] = {
        {"../x", true}, {"a/../../x", true}, {"a//..//../x", true}, {"./../x", true}, {"a/../x", false},
        {"./x", false}, {"sub/x", false},    {"/opt/../x", false},  {"x", false},     {"..x/y", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leaves_program_folder(c.program), c.leaves) << c.program;
    }
}

TEST(LaunchServerPosix, ServerLeadsItsGroupWithTheNullDeviceAndNothingElse)
{
    // A descriptor that a careless launch would hand on, and a blocked signal.
    const int ours = open("/dev/zero", O_RDONLY);
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    const std::uint32_t server = launch_server("sleep 60");
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close(ours);
    ASSERT_NE(server, 0u);
    const auto pid = static_cast<pid_t>(server);

    EXPECT_EQ(getpgid(pid), pid);
    const Descriptors null_device_only{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_EQ(settled_descriptors(pid, null_device_only), null_device_only);
    EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
    terminate_server(server);
    EXPECT_TRUE(process_ended(server, 5000));
}

// A missing program gets one line that says where it was looked for: along
// PATH for a bare name, in pellomar's folder for a relative path.
TEST(LaunchServerPosix, ExecFailureGivesZeroAndErrno)
{
    clear_logged_lines();
    EXPECT_EQ(launch_server("no-such-server-program-4d1c"), 0u);
    EXPECT_EQ(launch_error_text(), platform::system_error_text(ENOENT));
    EXPECT_EQ(launch_server("bin/no-such-server-program-4d1c -x"), 0u);
    EXPECT_EQ(launch_error_text(), platform::system_error_text(ENOENT));
    const std::string self = platform::module_path();
    const char* path = std::getenv("PATH");
    EXPECT_EQ(log_texts(3),
              (std::vector<std::string>{
                  "launch_server: no program 'no-such-server-program-4d1c' in the folders of PATH ('" +
                      std::string(path != nullptr ? path : "/bin:/usr/bin") + "')",
                  "launch_server: no program file '" + self.substr(0, self.rfind('/') + 1) +
                      "bin/no-such-server-program-4d1c' (the program 'bin/no-such-server-program-4d1c' of the "
                      "command, in pellomar's folder)"}));
    EXPECT_EQ(launch_server("/etc/passwd"), 0u);
    EXPECT_EQ(launch_error_text(), platform::system_error_text(EACCES));
}

// A program that others could change, or one that leaves pellomar's
// folder, is not run: one line says why and how to fix it. The same script
// with a safe mode runs from its checked descriptor.
TEST_F(ServerFolder, AProgramThatOthersCouldChangeIsNotRun)
{
    const std::string script = folder_ + "/server.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch \"$1\"\n";
    chmod(script.c_str(), 0777);
    clear_logged_lines();
    EXPECT_EQ(launch_server((script + " " + folder_ + "/ran").c_str()), 0u);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(launch_server("../x"), 0u);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(log_texts(3), (std::vector<std::string>{
                                "launch_server: the program file '" + script +
                                    "' is not used: group or others may write it; fix: chmod go-w '" + script + "'",
                                "launch_server: the program '../x' of the command leaves pellomar's folder: name it "
                                "by its full path"}));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/ran"));

    chmod(script.c_str(), 0755);
    const std::uint32_t server = launch_server((script + " " + folder_ + "/ran").c_str());
    ASSERT_NE(server, 0u);
    EXPECT_TRUE(process_ended(server, 5000));
    EXPECT_TRUE(std::filesystem::exists(folder_ + "/ran"));
}

TEST_F(ServerFolder, WordsReachTheProgramWithoutAShell)
{
    const std::string command =
        "touch " + folder_ + "/a;touch '" + folder_ + "/b c' " + folder_ + "/$HOME " + folder_ + "/x>y";
    const std::uint32_t server = launch_server(command.c_str());
    ASSERT_NE(server, 0u);
    ASSERT_TRUE(process_ended(server, 5000));
    std::set<std::string> created;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        created.insert(entry.path().filename().string());
    }
    EXPECT_EQ(created, (std::set<std::string>{"a;touch", "b c", "$HOME", "x>y"}));
}

TEST_F(ServerFolder, TerminationEndsTheServersWholeGroup)
{
    const auto [server, grandchild] = launch_with_grandchild();
    ASSERT_NE(server, 0u);
    ASSERT_NE(grandchild, 0u);
    terminate_server(server);
    EXPECT_TRUE(process_ended(server, 5000));
    EXPECT_TRUE(process_ended(grandchild, 5000));
}

TEST(LaunchServerPosix, ServersEndWhenPellomarEnds)
{
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const int status = in_child_process([&ids] {
        const std::uint32_t server = launch_server("sleep 60");
        return write(ids[1], &server, sizeof server) == sizeof server ? 0 : 1;
    });
    close(ids[1]);
    std::uint32_t server = 0;
    ASSERT_EQ(read(ids[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
    close(ids[0]);
    EXPECT_EQ(status, 0);
    ASSERT_NE(server, 0u);
    EXPECT_TRUE(process_ended(server, 5000));
}

TEST_F(ServerFolder, CloseJobEndsEveryServerAndRefusesLaunches)
{
    const int status = in_child_process([this] {
        const std::uint32_t sleeper = launch_server("sleep 60");
        const auto [shell, grandchild] = launch_with_grandchild();
        if (sleeper == 0 || shell == 0 || grandchild == 0) {
            return 1;
        }
        close_job();
        if (!process_ended(sleeper, 5000) || !process_ended(shell, 5000) || !process_ended(grandchild, 5000)) {
            return 2;
        }
        return launch_server("sleep 60") == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "1: launch failed, 2: a process outlived close_job, 3: launch after close_job";
}

namespace {

// Daemons that a server starts in a session of their own, outside its
// process group: one whose server has ended (adopted by us, the subreaper)
// and one whose server still runs. Closing the job ends both.
TEST_F(ServerFolder, CloseJobEndsDaemonsThatLeftTheServersGroup)
{
    const int status = in_child_process([this] {
        std::vector<std::uint32_t> daemons;
        for (const char* rest : {"", "; wait"}) {
            const std::string id_file = folder_ + "/daemon" + std::to_string(daemons.size());
            const std::string command = "/bin/sh -c 'setsid sleep 60 & echo $! >" + id_file + rest + "'";
            if (launch_server(command.c_str()) == 0) {
                return 1;
            }
            std::uint32_t daemon = 0;
            for (int waited = 0; waited < 5000 && daemon == 0; waited += 10) {
                std::ifstream file(id_file);
                if (!(file >> daemon)) {
                    usleep(10 * 1000);
                }
            }
            // The shell may name the daemon before it has left the session.
            for (int waited = 0; daemon != 0 && getsid(static_cast<pid_t>(daemon)) != static_cast<pid_t>(daemon);
                 waited += 10) {
                if (waited > 5000) {
                    return 2;
                }
                usleep(10 * 1000);
            }
            if (daemon == 0) {
                return 2;
            }
            daemons.push_back(daemon);
        }
        // The first server has ended: its daemon is ours now.
        const std::string ppid = std::to_string(getpid());
        for (int waited = 0; status_field(static_cast<pid_t>(daemons[0]), "PPid") != ppid; waited += 10) {
            if (waited > 5000) {
                return 3;
            }
            usleep(10 * 1000);
        }
        close_job();
        for (std::uint32_t daemon : daemons) {
            if (!process_ended(daemon, 5000)) {
                return 4;
            }
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: launch failed, 2: no daemon, 3: not adopted, 4: a daemon outlived close_job";
}

}  // namespace

namespace {

// A process that a server left behind is ours once the server has ended;
// when it ends too, collecting the ended servers reaps it, so that no zombie
// stays while pellomar runs.
TEST_F(ServerFolder, EndedDescendantsAreReapedWhileRunning)
{
    const int status = in_child_process([this] {
        const std::string id_file = folder_ + "/orphan";
        const std::string command = "/bin/sh -c 'sleep 1 & echo $! >" + id_file + "'";
        if (launch_server(command.c_str()) == 0) {
            return 1;
        }
        std::uint32_t orphan = 0;
        for (int waited = 0; waited < 5000 && orphan == 0; waited += 10) {
            std::ifstream file(id_file);
            if (!(file >> orphan)) {
                usleep(10 * 1000);
            }
        }
        const std::string self = std::to_string(getpid());
        for (int waited = 0; orphan == 0 || status_field(static_cast<pid_t>(orphan), "PPid") != self; waited += 10) {
            if (waited > 5000) {
                return 2;
            }
            usleep(10 * 1000);
        }
        // Until it is reaped, the ended orphan stays a zombie of ours.
        for (int waited = 0; status_field(static_cast<pid_t>(orphan), "State").rfind('Z', 0) != 0; waited += 10) {
            if (waited > 5000) {
                return 3;
            }
            usleep(10 * 1000);
        }
        collect_ended_servers();
        return status_field(static_cast<pid_t>(orphan), "State").empty() ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "1: launch failed, 2: not adopted, 3: did not end, 4: left a zombie";
}

}  // namespace
