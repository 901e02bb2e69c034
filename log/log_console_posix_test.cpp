// The console buffer against a standard error that nobody reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"
#include "platform/clock.h"

namespace {

constexpr int kLines = 5000;  // of about 100 bytes: more than the buffer holds

// In a child process whose standard error is a full pipe: every line is
// logged without waiting; once the pipe is read, the lines that were kept
// come out, and the next line is preceded by the count of the dropped ones.
// The child's exit status: 0 when all of that held.
int child_with_full_stderr()
{
    int ends[2];
    if (pipe(ends) != 0) {
        return 2;
    }
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    while (write(ends[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    dup2(ends[1], 2);
    close(ends[1]);
    log_console_start_writer();
    g_log_to_console = 1;
    const std::string text(90, 'x');
    for (int i = 0; i < kLines; ++i) {
        log_printf(1, "line %d %s", i, text.c_str());
    }
    std::string read_back;
    char piece[65536];
    const std::string note = "log_printf: lines dropped from the console before this one: ";
    bool asked = false;
    for (ssize_t got; (got = read(ends[0], piece, sizeof piece)) > 0;) {
        read_back.append(piece, static_cast<std::size_t>(got));
        if (!asked && read_back.find("line " + std::to_string(kLines / 10) + " ") != std::string::npos) {
            log_printf(1, "after");  // the buffer has room again
            asked = true;
        }
        const std::size_t after = read_back.find("\nafter\n");
        if (after != std::string::npos) {
            const std::size_t at = read_back.rfind(note, after);
            const int dropped = at == std::string::npos ? 0 : std::atoi(read_back.c_str() + at + note.size());
            const bool whole_first = read_back.find("line 0 " + text + "\n") != std::string::npos;
            return dropped > 0 && dropped < kLines && whole_first ? 0 : 1;
        }
    }
    return 1;
}

TEST(LogConsolePosix, AStandardErrorThatNobodyReadsHoldsUpNoLine)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(child_with_full_stderr());
    }
    const std::int64_t deadline = platform::process_clock_ms() + 60000;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && platform::process_clock_ms() < deadline) {
        platform::sleep_ms(10);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child waited for its standard error";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
