/*
 * Tests what the logging calls leave in the log file and on standard error. The fixture points the
 * log at a new file in a temporary folder; the tests set the global switches and write, and the
 * helpers read the file back through log_text and split it into lines. Two forms of file text are
 * told apart: log_file_line renders the log's own format and quotes its string arguments, while
 * log_printf and log_file_printf format as printf does and quote the whole message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_file_setup.h"
#include "testsupport/log_fixtures.h"
#include "platform/clock.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A log over an existing file that holds only the header, so that its text
// is the lines of the test alone.
class LogLineTest : public testing::Test {
protected:
    void SetUp() override
    {
        write_file(path_, log_header(kTestKeys));
        log_file_setup(path_, kTestKeys);
    }
    // The level and the switches are globals that outlive a test, so they go back to fixed values
    // here; tests that do not set the threshold count on level 3 reaching the console.
    void TearDown() override
    {
        g_log_level = 3;
        g_log_to_console = 0;
        g_log_to_file = 0;
    }

    // Splits at each newline and drops it: "a\nb\n" gives "a" and "b" and leaves start at 4, the
    // size of the text. Bytes after the last newline are not returned but fail the check.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        const std::string text = log_text(path_);
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            result.push_back(text.substr(start, end - start));
        }
        EXPECT_EQ(start, text.size()) << "the text ends in the middle of a line";
        return result;
    }

    // The last line after its prefix "*[<thread>,<elapsed ms>] ", checked.
    std::string last_line() const
    {
        const std::vector<std::string> all = lines();
        if (all.empty()) {
            return "<no line>";
        }
        const std::string& line = all.back();
        char thread[16];
        // With thread id 7 the line begins "*[0007,", 7 characters, so "] " must come at index 15
        // or later to leave 8 places for the elapsed time. The id is the caller's, so only lines
        // written by the calling thread pass.
        std::snprintf(thread, sizeof thread, "*[%04u,", static_cast<unsigned>(platform::thread_id()));
        EXPECT_EQ(0u, line.find(thread)) << line;
        const std::size_t close = line.find("] ");
        const std::size_t elapsed = close - std::string(thread).size();
        EXPECT_TRUE(close != std::string::npos && elapsed >= 8) << line;
        EXPECT_EQ(std::string::npos, line.substr(0, close).find_first_not_of("*[,0123456789")) << line;
        return line.substr(close + 2);
    }

    TempDir dir_;
    const std::string path_ = dir_.file("line.log.bin");
};

struct LineCase {
    const char* expected;
    void (*write)();
};

TEST_F(LogLineTest, FileLineConversions)
{
    // Static, so that the lambdas can name it without a capture; a lambda with a capture would not
    // convert to the function pointer in LineCase.
    static const unsigned char bytes[] = {0x41, 0x00, 0x7f};
    // In a %s string the tab, 0xe9 and 0x7f become \xNN, while backslash and quote stay as they
    // are; %b writes even the printable 0x41 in hex. In "%08X %d" the '%0' is no conversion and
    // takes no argument, so 5 goes to %d.
    const LineCase cases[] = {
        {"n=42 x=0xff", [] { log_file_line("n=%d x=%x", 42, 255); }},
        {"-7 -2147483648 0", [] { log_file_line("%d %D %d", -7, INT_MIN, 0); }},
        {"0x0 0xdeadbeef", [] { log_file_line("%X %x", 0u, 0xDEADBEEFu); }},
        {R"("a\x09b\xe9\x7f\"" "x" "")", [] { log_file_line("%s %S %s", "a\tb\xe9\x7f\\\"", "x", ""); }},
        {R"("A\x00\x7f" "\x41\x00\x7f")", [] { log_file_line("%p %B", bytes, 3, bytes, 3); }},
        {R"("" "" "")", [] { log_file_line("%P %b %p", bytes, 0, bytes, -1, bytes, INT_MIN); }},
        {"100% %q %", [] { log_file_line("100%% %q %%"); }},
        {"%08X 5", [] { log_file_line("%08X %d", 5); }},
        {"end%", [] { log_file_line("end%"); }},
        {R"(read_config: reading configuration file: '"C:\dir\pellomar.exe.conf"')",
         [] { log_file_line("read_config: reading configuration file: '%s'", "C:\\dir\\pellomar.exe.conf"); }},
    };
    for (const LineCase& c : cases) {
        c.write();
        EXPECT_EQ(c.expected, last_line());
    }
    // A case that wrote an extra line could still pass the check of its last line; the count
    // catches it.
    EXPECT_EQ(std::size(cases), lines().size());
}

struct MessageCase {
    const char* file;     // the line after its prefix
    const char* console;  // what standard error receives
    void (*write)();
};

TEST_F(LogLineTest, FormattedMessagesAreQuotedAndEscapedInTheFile)
{
    g_log_to_console = 1;
    g_log_to_file = 1;
    // The formatted result is not read as a format again, so the argument "%x" stays "%x". The
    // console adds its own newline, which makes two after a message that ends with one;
    // log_file_printf leaves the console empty even with its switch on.
    const MessageCase cases[] = {
        {R"("another instance already exists\x0a")", "another instance already exists\n\n",
         [] { log_printf(1, "another instance already exists\n"); }},
        {R"("tab\x09here \xe9")", "tab\there \xe9\n", [] { log_printf(3, "tab\there \xe9"); }},
        {R"("cr\x0d")", "", [] { log_file_printf("cr\r"); }},
        {R"("5% %x")", "5% %x\n", [] { log_printf(3, "%d%% %s", 5, "%x"); }},
        {R"("")", "", [] { log_file_printf("%s", ""); }},
        {R"("0x0000002A")", "", [] { log_file_printf("0x%08X", 42u); }},
    };
    for (const MessageCase& c : cases) {
        CaptureStderr();
        c.write();
        EXPECT_EQ(c.console, GetCapturedStderr());
        EXPECT_EQ(c.file, last_line());
    }
}

TEST_F(LogLineTest, FileTextIsCutAt8191Bytes)
{
    g_log_to_console = 1;
    g_log_to_file = 1;
    // The limit counts the message without its quotes: 8191 bytes fit whole, 8192 lose one and
    // 9000 lose 809.
    for (std::size_t size : {8191u, 8192u, 9000u}) {
        const std::string message(size, 'a');
        CaptureStderr();
        log_printf(3, "%s", message.c_str());
        EXPECT_EQ(message + "\n", GetCapturedStderr()) << size;
        EXPECT_EQ('"' + std::string(8191, 'a') + '"', last_line()) << size;
    }
}

struct LevelCase {
    int threshold, level, to_console, to_file;
    bool on_console, in_file;
};

TEST_F(LogLineTest, LevelAndSwitchesGateTheOutputs)
{
    // The threshold holds back only the console: level 5 at threshold 3 still reaches the file,
    // and levels up to the threshold, -1 included, reach both when both switches are on.
    const LevelCase cases[] = {
        {3, 5, 1, 1, false, true}, {5, 5, 1, 1, true, true},  {3, 3, 1, 1, true, true},
        {3, 4, 1, 1, false, true}, {3, 1, 1, 1, true, true},  {3, -1, 1, 1, true, true},
        {3, 3, 0, 1, false, true}, {3, 3, 1, 0, true, false}, {3, 3, 0, 0, false, false},
    };
    for (const LevelCase& c : cases) {
        g_log_level = c.threshold;
        g_log_to_console = c.to_console;
        g_log_to_file = c.to_file;
        const std::size_t before = lines().size();
        CaptureStderr();
        log_printf(c.level, "level %d", c.level);
        const std::string console = GetCapturedStderr();
        const std::string at = "threshold " + std::to_string(c.threshold) + " level " + std::to_string(c.level) +
                               " console " + std::to_string(c.to_console) + " file " + std::to_string(c.to_file);
        EXPECT_EQ(c.on_console ? "level " + std::to_string(c.level) + "\n" : "", console) << at;
        EXPECT_EQ(before + (c.in_file ? 1 : 0), lines().size()) << at;
    }
    // The text expected below has no quotes, so it is the line of log_file_line, written with the
    // file switch off.
    g_log_to_file = 0;
    log_file_printf("not gated");
    log_file_line("not gated");
    EXPECT_EQ("not gated", last_line());
}

TEST_F(LogLineTest, ConsoleWorksWhenTheFileCannotBeOpened)
{
    const std::string nowhere = dir_.file("missing-folder/x.log.bin");
    log_file_setup(nowhere, kTestKeys);
    g_log_to_console = 1;
    g_log_to_file = 1;
    CaptureStderr();
    log_printf(3, "still here");
    log_printf(3, "and again");
    EXPECT_EQ("still here\nand again\n", GetCapturedStderr());
    EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(LogLineTest, LinesOfThreadsNeverMix)
{
    constexpr int kThreads = 4, kLines = 100;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                log_file_printf("thread %d line %d %s", t, i, std::string(30, 'z').c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> all = lines();
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kLines), all.size());
    // Other threads wrote these lines, so last_line cannot check them. A second '*' would be the
    // start of another line's prefix, and missing z's at the end a line cut short.
    for (const std::string& line : all) {
        EXPECT_TRUE(line.find("] \"thread ") != std::string::npos && line.find('*', 1) == std::string::npos &&
                    line.ends_with(std::string(30, 'z') + '"'))
            << line;
    }
}

}  // namespace
