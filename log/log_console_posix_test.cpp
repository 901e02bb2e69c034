// The console buffer against a standard error that nobody reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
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

// In a child process whose standard error is an empty pipe: once
// log_console_catch_up() is back, every line logged before it is in the pipe,
// as a report written next must follow them.
int child_catching_up()
{
    int ends[2];
    if (pipe(ends) != 0) {
        return 2;
    }
    dup2(ends[1], 2);
    close(ends[1]);
    log_console_start_writer();
    g_log_to_console = 1;
    constexpr int kCaughtUp = 200;  // of about 20 bytes: far less than the pipe holds
    for (int i = 0; i < kCaughtUp; ++i) {
        log_printf(1, "line %d", i);
    }
    log_console_catch_up();
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string read_back;
    char piece[65536];
    for (ssize_t got; (got = read(ends[0], piece, sizeof piece)) > 0;) {
        read_back.append(piece, static_cast<std::size_t>(got));
    }
    return read_back.find("line " + std::to_string(kCaughtUp - 1) + "\n") != std::string::npos ? 0 : 1;
}

int thread_count()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

// Registered before the writer starts, so it runs after the writer's own
// end at exit: the child's status says whether the writer was gone by then.
void exit_with_thread_count()
{
    const std::int64_t deadline = platform::process_clock_ms() + 5000;
    while (thread_count() > 1 && platform::process_clock_ms() < deadline) {
        platform::sleep_ms(10);
    }
    _exit(thread_count() == 1 ? 0 : 1);
}

// In a child process that logs a few lines and exits, its standard error a
// pipe with room for them or a full one: the writer has ended at exit.
int child_exiting(bool full_stderr)
{
    int ends[2];
    if (pipe(ends) != 0) {
        return 2;
    }
    if (full_stderr) {
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, 'f');
        while (write(ends[1], filler.data(), filler.size()) > 0) {
        }
        fcntl(ends[1], F_SETFL, 0);
    }
    dup2(ends[1], 2);
    close(ends[1]);
    std::atexit(exit_with_thread_count);
    log_console_start_writer();
    g_log_to_console = 1;
    for (int i = 0; i < 10; ++i) {
        log_printf(1, "line %d", i);
    }
    std::exit(3);  // the status when the check above never ran
}

// Runs the child; it must end within a minute with status 0.
void expect_child_succeeds(int (*body)())
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(body());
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

TEST(LogConsolePosix, AStandardErrorThatNobodyReadsHoldsUpNoLine)
{
    expect_child_succeeds(child_with_full_stderr);
}

TEST(LogConsolePosix, TheWriterEndsAtExitAlsoWhenStandardErrorIsFull)
{
    expect_child_succeeds([] { return child_exiting(false); });
#ifndef __SANITIZE_ADDRESS__
    // Under the address sanitizer's runtime a cancelled thread stays in its
    // blocked write (gcc 12's): only the process's end ends it there.
    expect_child_succeeds([] { return child_exiting(true); });
#endif
}

TEST(LogConsolePosix, ACatchUpWritesTheLinesQueuedBeforeIt)
{
    expect_child_succeeds(child_catching_up);
}

}  // namespace
