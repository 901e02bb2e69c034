// Faults of the log file that need the system to inject them: a full disk, a
// kill between writes, two writers of one file in separate pid namespaces,
// files planted at the name, no access for a moment.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "log/log.h"
#include "log/log_file_setup.h"
#include "platform/clock.h"
#include "testsupport/log_fixtures.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uid_t kNobody = 65534;

// The lines of a log text after the opening and the banner, that is every
// line that starts with the prefix; the last one without its line feed if the
// text does not end in one.
std::vector<std::string> message_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = text.find("\n*[");
    for (start = start == std::string::npos ? text.size() : start + 1; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// Whether the line is "*[tid,ms] " followed by the message and a line feed.
bool is_whole_line(const std::string& line, const std::string& message)
{
    const std::size_t end = line.find("] ");
    return line.starts_with("*[") && end != std::string::npos && line.substr(end + 2) == message + "\n";
}

// Whether the line is the start of a line of the message, cut short by a
// kill and ended by the line feed that the next line begins with.
bool is_torn_line(const std::string& line, const std::string& message)
{
    if (!line.ends_with('\n') || is_whole_line(line, message)) {
        return false;
    }
    const std::string start = line.substr(0, line.size() - 1);
    const std::size_t end = start.find("] ");
    if (end == std::string::npos) {
        return start.starts_with("*[") && start.find_first_not_of("0123456789,", 2) >= start.size() - 1;
    }
    return start.starts_with("*[") && message.starts_with(start.substr(end + 2));
}

// The message of log_file_line("%s", text).
std::string quoted(const std::string& text)
{
    return '"' + text + '"';
}

// Waits for a child process; its exit status, or -1 when it was killed.
int wait_for(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogFilePosixTest : public testing::Test {
protected:
    void SetUp() override { log_file_setup(path_, kTestKeys); }
    void TearDown() override { g_log_to_console = 0; }

    TempDir dir_;
    const std::string path_ = dir_.file("file.log.bin");
};

// A small tmpfs in a mount namespace of this test process alone.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& at) : at_(at)
    {
        mounted_ = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("pm_log_test", at.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    }
    ~SmallTmpfs()
    {
        if (mounted_) {
            umount2(at_.c_str(), MNT_DETACH);
        }
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    bool mounted_ = false;
};

// Fills the file system that holds path to the last byte.
void fill(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
}

TEST_F(LogFilePosixTest, FullDiskLosesWholeLinesAndTheNextLineSaysHowMany)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs in a mount namespace needs root";
    }
    SmallTmpfs tmpfs(dir_.path().string());
    ASSERT_TRUE(tmpfs.mounted()) << std::strerror(errno);
    log_file_setup(path_, kTestKeys);
    log_file_line("before");
    const std::string before = read_file(path_);
    fill(dir_.file("filler"));
    // Longer than a page: each needs a new block of the full file system, and
    // the first may fit in part.
    const std::string long_text(5000, 'y');
    for (int i = 0; i < 3; ++i) {
        log_file_line("%s", long_text.c_str());
    }
    EXPECT_EQ(before, read_file(path_)) << "no part of a line stays";
    ASSERT_EQ(0, unlink(dir_.file("filler").c_str()));
    log_file_line("after");
    const std::vector<std::string> lines = message_lines(log_text(path_));
    ASSERT_EQ(3u, lines.size());
    EXPECT_TRUE(is_whole_line(lines[0], "before")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] log_file_line: lines that could not be written before this one: 3\n"))
        << lines[1];
    EXPECT_TRUE(is_whole_line(lines[2], "after")) << lines[2];
}

// The lines are longer than the stdio buffer of 4096 bytes that used to cut
// them; whenever the writer is killed, the file holds whole lines, at most
// the start of the line it was writing (Linux may end a write of several
// pages between two of them), and the next writer continues the stream on a
// line of its own.
TEST_F(LogFilePosixTest, AKillBetweenWritesLeavesWholeLines)
{
    const std::string long_text(6000, 'k');
    const std::int64_t deadline = platform::process_clock_ms() + 60000;
    std::int64_t size = 0;
    // Ten writers in turn, each killed once the file has grown by a different amount.
    for (int round = 0; round < 10; ++round) {
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (;;) {
                log_file_line("%s", long_text.c_str());
            }
        }
        const std::int64_t target = size + 20000 + std::int64_t{round} * 7001;
        struct stat st {};
        while ((stat(path_.c_str(), &st) != 0 || st.st_size < target) && platform::process_clock_ms() < deadline) {
            platform::sleep_ms(1);
        }
        kill(writer, SIGKILL);
        wait_for(writer);
        ASSERT_EQ(0, stat(path_.c_str(), &st));
        size = st.st_size;
    }
    log_file_line("next writer");
    const std::vector<std::string> lines = message_lines(log_text(path_));
    ASSERT_GE(lines.size(), 2u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_TRUE(is_whole_line(lines[i], quoted(long_text)) || is_torn_line(lines[i], quoted(long_text)))
            << "line " << i << " of " << lines[i].size() << " bytes";
    }
    EXPECT_TRUE(is_whole_line(lines.back(), "next writer")) << lines.back();
}

// Runs body in a grandchild that is process 1 of a new pid namespace; the
// child's exit status: the grandchild's, 2 when there was no namespace.
pid_t spawn_in_pid_namespace(void (*body)(char), char mark)
{
    const pid_t child = fork();
    if (child != 0) {
        return child;
    }
    if (unshare(CLONE_NEWPID) != 0) {
        _exit(2);
    }
    const pid_t grandchild = fork();
    if (grandchild == 0) {
        if (getpid() != 1) {
            _exit(2);
        }
        body(mark);
        _exit(0);
    }
    _exit(grandchild < 0 ? 2 : wait_for(grandchild));
}

constexpr int kWriterLines = 150;

std::string writer_text(char mark)
{
    return std::string(5000, mark);
}

void write_lines(char mark)
{
    const std::string text = writer_text(mark);
    for (int i = 0; i < kWriterLines; ++i) {
        log_file_line("%s", text.c_str());
    }
}

// Two writers with the same process id (1) write one file name, as two
// containers sharing a log folder do; the lock keeps every line whole and
// the stream one.
TEST_F(LogFilePosixTest, WritersInSeparatePidNamespacesNeverInterleave)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a pid namespace needs root";
    }
    const pid_t one = spawn_in_pid_namespace(write_lines, 'a');
    const pid_t two = spawn_in_pid_namespace(write_lines, 'b');
    ASSERT_EQ(0, wait_for(one));
    ASSERT_EQ(0, wait_for(two));
    const std::string text = log_text(path_);
    EXPECT_EQ(0u, text.find(kOpening));
    EXPECT_EQ(text.find(kOpening), text.rfind(kOpening)) << "one opening";
    int a = 0, b = 0;
    for (const std::string& line : message_lines(text)) {
        a += is_whole_line(line, quoted(writer_text('a')));
        b += is_whole_line(line, quoted(writer_text('b')));
    }
    EXPECT_EQ(kWriterLines, a);
    EXPECT_EQ(kWriterLines, b);
    EXPECT_EQ(2u * kWriterLines, message_lines(text).size());
}

struct PlantCase {
    const char* name;
    void (*plant)(const std::string& path, const std::string& victim);
    bool needs_root;
};

// A link, a FIFO, a folder or another user's file at the name: nothing is
// written anywhere, file logging goes off, and the console says so once.
TEST_F(LogFilePosixTest, ThePlantedFileIsNotWritten)
{
    const PlantCase cases[] = {
        {"symbolic link",
         [](const std::string& path, const std::string& victim) { symlink(victim.c_str(), path.c_str()); }, false},
        {"dangling link",
         [](const std::string& path, const std::string& victim) {
             unlink(victim.c_str());
             symlink(victim.c_str(), path.c_str());
         },
         false},
        {"fifo", [](const std::string& path, const std::string&) { mkfifo(path.c_str(), 0600); }, false},
        {"folder", [](const std::string& path, const std::string&) { mkdir(path.c_str(), 0700); }, false},
        {"another user's file",
         [](const std::string& path, const std::string&) {
             write_file(path, "");
             chown(path.c_str(), kNobody, kNobody);
         },
         true},
    };
    const std::string victim = dir_.file("victim");
    for (const PlantCase& c : cases) {
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped '%s': changing a file's owner needs root\n", c.name);
            continue;
        }
        std::filesystem::remove_all(path_);
        write_file(victim, "precious");
        c.plant(path_, victim);
        log_file_setup(path_, kTestKeys);
        g_log_to_console = 1;
        CaptureStderr();
        log_file_line("one");
        log_file_line("two");
        EXPECT_EQ("log_file_open: file logging is off: '" + path_ +
                      "' is a symbolic link or not a regular file of this user\n",
                  GetCapturedStderr())
            << c.name;
        g_log_to_console = 0;
        if (std::filesystem::exists(victim)) {
            EXPECT_EQ("precious", read_file(victim)) << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(victim) && !std::filesystem::is_symlink(path_) &&
                     std::filesystem::is_regular_file(path_) && read_file(path_).size() > 0)
            << c.name;
    }
}

TEST_F(LogFilePosixTest, ANewFileIsTheOwnersAloneWhateverTheUmask)
{
    const mode_t saved = umask(0);
    log_file_line("one");
    umask(saved);
    struct stat st {};
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Another program holds the file without access for us (here: the file
// system uid of this thread is someone else's for a moment); the line is
// given up after a few tries, and the next one says so.
TEST_F(LogFilePosixTest, ALineThatFindsTheFileHeldIsDroppedAndCounted)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "taking another file system uid needs root";
    }
    log_file_line("before");
    setfsuid(kNobody);
    const int probe = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    const bool denied = probe < 0;
    if (probe >= 0) {
        close(probe);
    }
    log_file_line("dropped one");
    log_file_line("dropped two");
    setfsuid(0);
    ASSERT_TRUE(denied) << "the file was writable under another file system uid";
    log_file_line("after");
    const std::vector<std::string> lines = message_lines(log_text(path_));
    ASSERT_EQ(3u, lines.size());
    EXPECT_TRUE(is_whole_line(lines[0], "before")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] log_file_line: lines that could not be written before this one: 2\n"))
        << lines[1];
    EXPECT_TRUE(is_whole_line(lines[2], "after")) << lines[2];
}

// A FIFO at the key file's name would wait for a writer: it is refused
// unopened for reading, and file logging is off.
TEST(LogFileKeysPosix, AFifoAsKeyFileIsRefusedWithoutWaiting)
{
    TempDir dir;
    CurrentDir in_dir(dir.path());  // a short system drive
    std::filesystem::create_directory(dir.path() / "sc-log");
    const std::string program = dir.file("pellomar.exe");
    ASSERT_EQ(0, mkfifo((program + ".logkeys").c_str(), 0600));
    log_file_setup_from_program(".", program);
    g_log_to_console = 1;
    CaptureStderr();
    log_report_file_state();
    EXPECT_EQ("log_file_init: file logging is off: key file '" + program + ".logkeys' is not a regular file\n",
              GetCapturedStderr());
    g_log_to_console = 0;
}

TEST(LogFileKeysPosix, AKeyFileOthersCanReadIsUsedWithOneWarning)
{
    TempDir dir;
    // A short system drive, however long the temporary folder's path is.
    CurrentDir in_dir(dir.path());
    std::filesystem::create_directory(dir.path() / "sc-log");
    const std::string program = dir.file("pellomar.exe");
    write_file(program + ".logkeys",
               "0123456789abcdef 23456789abcdef01 456789abcdef0123\nf69f2445df4f9b17 5a1700ff800a2573\n");
    ASSERT_EQ(0, chmod((program + ".logkeys").c_str(), 0640));
    log_file_setup_from_program(".", program);
    g_log_to_console = 1;
    CaptureStderr();
    log_report_file_state();
    log_file_line("used");
    log_report_file_state();
    EXPECT_EQ("log_file_init: key file '" + program +
                  ".logkeys' can be read by group or others; whoever reads it can read the logs\n",
              GetCapturedStderr());
    g_log_to_console = 0;
    const auto entry = std::filesystem::directory_iterator(dir.path() / "sc-log");
    ASSERT_NE(std::filesystem::directory_iterator(), entry);
    EXPECT_TRUE(log_text(entry->path().string()).ends_with("] used\n"));
}

// Whoever could write the key file could choose the keys and read the logs:
// such a file switches file logging off, with the command that fixes it.
TEST(LogFileKeysPosix, AKeyFileOthersMayWriteIsNotUsed)
{
    TempDir dir;
    CurrentDir in_dir(dir.path());  // a short system drive
    std::filesystem::create_directory(dir.path() / "sc-log");
    const std::string keys = dir.file("pellomar.exe.logkeys");
    write_file(keys, "0123456789abcdef 23456789abcdef01 456789abcdef0123\nf69f2445df4f9b17 5a1700ff800a2573\n");
    ASSERT_EQ(0, chmod(keys.c_str(), 0606));
    log_file_setup_from_program(".", dir.file("pellomar.exe"));
    g_log_to_console = 1;
    CaptureStderr();
    log_report_file_state();
    log_file_line("not written");
    EXPECT_EQ("log_file_init: file logging is off: key file '" + keys +
                  "' is not used: group or others may write it; fix: chmod go-w '" + keys + "'\n",
              GetCapturedStderr());
    g_log_to_console = 0;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "sc-log"));
}

// A log folder that others may write, or another user's (also where a link
// leads), or one below a folder that others may write gets no file: whoever
// owns or may write it could delete or replace the logs. The console says
// why once, with the command that fixes it ("DIR" stands for the test's
// folder).
TEST(LogFolderPosix, AFolderThatIsNotTheUsersOwnIsNotUsed)
{
    const passwd* account = getpwuid(geteuid());
    const std::string user = account != nullptr ? account->pw_name : std::to_string(geteuid());
    const struct {
        const char* name;
        void (*make)(const std::filesystem::path& dir);
        std::string why;
        bool needs_root;
    } cases[] = {
        {"others may write it",
         [](const auto& dir) {
             mkdir((dir / "sc-log").c_str(), 0700);
             chmod((dir / "sc-log").c_str(), 0777);  // whatever the umask
         },
         "group or others may write it; fix: chmod go-w 'DIR/sc-log'", false},
        {"a sticky folder that others may write",
         [](const auto& dir) {
             mkdir((dir / "sc-log").c_str(), 0700);
             chmod((dir / "sc-log").c_str(), 01777);
         },
         "group or others may write it; fix: chmod go-w 'DIR/sc-log'", false},
        {"a group that is not the user's own may write it",
         [](const auto& dir) {
             mkdir((dir / "sc-log").c_str(), 0700);
             chown((dir / "sc-log").c_str(), 0, kNobody);
             chmod((dir / "sc-log").c_str(), 0770);
         },
         "group or others may write it; fix: chmod go-w 'DIR/sc-log'", true},
        {"a folder above it that others may write",
         [](const auto& dir) {
             mkdir((dir / "sc-log").c_str(), 0700);
             chmod(dir.c_str(), 0777);
         },
         "its folder 'DIR' is not safe: group or others may write it; fix: chmod go-w 'DIR'", false},
        {"another user's",
         [](const auto& dir) {
             mkdir((dir / "sc-log").c_str(), 0700);
             chown((dir / "sc-log").c_str(), kNobody, kNobody);
         },
         "it belongs to another user (uid 65534); fix: chown USER 'DIR/sc-log'", true},
        {"a link to another user's",
         [](const auto& dir) {
             mkdir((dir / "elsewhere").c_str(), 0700);
             chown((dir / "elsewhere").c_str(), kNobody, kNobody);
             symlink((dir / "elsewhere").c_str(), (dir / "sc-log").c_str());
         },
         "it belongs to another user (uid 65534); fix: chown USER 'DIR/elsewhere'", true},
        {"another user's link",
         [](const auto& dir) {
             mkdir((dir / "elsewhere").c_str(), 0700);
             symlink((dir / "elsewhere").c_str(), (dir / "sc-log").c_str());
             lchown((dir / "sc-log").c_str(), kNobody, kNobody);
         },
         "the link 'DIR/sc-log' on its way belongs to another user (uid 65534); fix: chown -h USER 'DIR/sc-log'", true},
        {"a file", [](const auto& dir) { write_file((dir / "sc-log").string(), ""); }, "it is not a folder", false},
    };
    for (const auto& c : cases) {
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped '%s': changing an owner needs root\n", c.name);
            continue;
        }
        TempDir dir;
        CurrentDir in_dir(dir.path());  // a short system drive
        const std::string program = dir.file("pellomar.exe");
        write_file(program + ".logkeys",
                   "0123456789abcdef 23456789abcdef01 456789abcdef0123\nf69f2445df4f9b17 5a1700ff800a2573\n");
        c.make(dir.path());
        log_file_setup_from_program(".", program);
        g_log_to_console = 1;
        CaptureStderr();
        log_report_file_state();
        log_file_line("not written");
        std::string why = c.why;
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{"DIR", dir.path().string()}, {"USER", user}}) {
            for (std::size_t at; (at = why.find(from)) != std::string::npos;) {
                why.replace(at, from.size(), to);
            }
        }
        EXPECT_EQ("log_file_init: file logging is off: the log folder './sc-log' is not used: " + why + "\n",
                  GetCapturedStderr())
            << c.name;
        g_log_to_console = 0;
        chmod(dir.path().c_str(), 0700);
        for (const char* folder : {"sc-log", "elsewhere"}) {
            if (std::filesystem::is_directory(dir.path() / folder)) {
                EXPECT_TRUE(std::filesystem::is_empty(dir.path() / folder)) << c.name;
            }
        }
    }
}

}  // namespace
