#include "platform/clock.h"
#include "platform/stdin_reader.h"

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Standard input replaced by a pipe that the test writes, for its lifetime.
class StdinPipe {
public:
    StdinPipe()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
        }
        saved_ = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        writer_ = fds[1];
    }
    ~StdinPipe()
    {
        close_writer();
        dup2(saved_, 0);
        close(saved_);
    }
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;

    void write(std::string_view text)
    {
        if (::write(writer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ADD_FAILURE() << "write";
        }
    }
    // Waits until the reader has taken every byte written so far; false
    // after 10 s.
    bool wait_read()
    {
        const std::int64_t deadline = platform::process_clock_ms() + 10000;
        int pending = 0;
        while (ioctl(0, FIONREAD, &pending) == 0 && pending > 0) {
            if (platform::process_clock_ms() >= deadline) {
                return false;
            }
            platform::sleep_ms(1);
        }
        return pending == 0;
    }
    void close_writer()
    {
        if (writer_ >= 0) {
            close(writer_);
        }
        writer_ = -1;
    }

private:
    int saved_ = -1;
    int writer_ = -1;
};

// Everything the reader gives for the text, in reads of the given size, up
// to the end of input.
std::vector<std::string> read_all(std::string_view text, std::size_t size)
{
    StdinPipe in;
    in.write(text);
    in.close_writer();
    std::vector<std::string> lines;
    std::vector<char> buf(size, 'x');
    while (platform::read_stdin_line(buf.data(), size)) {
        lines.emplace_back(buf.data());
    }
    EXPECT_EQ(buf[0], 0);
    EXPECT_FALSE(platform::read_stdin_line(buf.data(), size)) << "the end of input stays";
    return lines;
}

using testing::ElementsAre;

TEST(StdinReader, ReadsLinesLikeFgetsInTextMode)
{
    EXPECT_THAT(read_all("1\nab\r\n\nlast", 1024), ElementsAre("1\n", "ab\n", "\n", "last"));
    EXPECT_THAT(read_all("", 1024), ElementsAre());
    // A lone CR and a 0x1A are bytes of the line; a CR at the end stays.
    EXPECT_THAT(read_all("a\rb\n\x1a\n\r\r\nz\r", 1024), ElementsAre("a\rb\n", "\x1a\n", "\r\n", "z\r"));
    // CR LF counts as one byte of the line: 1022 bytes and CR LF are one line.
    const std::string line = "1" + std::string(1021, 'x');
    EXPECT_THAT(read_all(line + "\r\n2\n", 1024), ElementsAre(line + "\n", "2\n"));
}

TEST(StdinReader, JoinsACrLfSplitAcrossReads)
{
    StdinPipe in;
    // The LF is written only once the reader has read the CR.
    std::thread writer([&] {
        in.write("ab\r");
        EXPECT_TRUE(in.wait_read()) << "the reader never took the first write";
        in.write("\ncd\n");
        in.close_writer();
    });
    char buf[64];
    ASSERT_TRUE(platform::read_stdin_line(buf, sizeof buf));
    EXPECT_STREQ(buf, "ab\n");
    ASSERT_TRUE(platform::read_stdin_line(buf, sizeof buf));
    EXPECT_STREQ(buf, "cd\n");
    writer.join();
    EXPECT_FALSE(platform::read_stdin_line(buf, sizeof buf));
    EXPECT_TRUE(platform::stdin_ended());
}

TEST(StdinReader, ReadsALongLineInPieces)
{
    EXPECT_THAT(read_all("abcdefg\n", 4), ElementsAre("abc", "def", "g\n"));
    EXPECT_THAT(read_all("abc\nd", 4), ElementsAre("abc", "\n", "d"));

    const std::string line = std::string(5000, 'x') + "\n";
    const std::vector<std::string> pieces = read_all(line, 1024);
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0].size(), 1023u);
    EXPECT_EQ(pieces[0] + pieces[1] + pieces[2] + pieces[3] + pieces[4], line);
}

// The cancellation is for the rest of the process, so it runs in a child.
TEST(StdinReaderDeathTest, CancelReleasesABlockedReadAndEveryLaterOne)
{
    EXPECT_EXIT(
        {
            StdinPipe in;
            std::atomic<bool> done{false};
            std::atomic<bool> got{true};
            std::thread reader([&] {
                char buf[64];
                got = platform::read_stdin_line(buf, sizeof buf);
                done = true;
            });
            platform::sleep_ms(100);
            if (done)
                _exit(2);
            platform::cancel_stdin_read();
            for (int i = 0; i < 500 && !done; ++i) {
                platform::sleep_ms(10);
            }
            if (!done || got)
                _exit(3);
            reader.join();
            in.write("late\n");
            char buf[64] = "x";
            const bool later = platform::read_stdin_line(buf, sizeof buf);
            _exit(later || buf[0] != 0 ? 4 : 0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
