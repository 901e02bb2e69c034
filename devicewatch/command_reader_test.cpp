/*
 * Runs the command reader against a scripted standard input and checks what it leaves in
 * s_command, when it ends, and that it can start the shutdown itself. scripted_read stands in for
 * the platform's line read: it deals out s_input line by line, collects in s_stored what the
 * reader stored since the read before, and sets the stop flag after a chosen number of failed
 * reads. The script's variables are plain globals, so the tests look at them after the reader has
 * returned or been joined.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devicewatch/command_reader.h"
#include "devicewatch/device_state.h"
#include "testsupport/fake_pcsc.h"

namespace {

// Standard input as a byte stream, read like fgets. Each read first notes
// the command that the previous line left, if any, and clears it.
constexpr int kUntouched = 1000;
std::string s_input;
std::size_t s_input_at = 0;
std::vector<int> s_stored;
int s_failed_reads = 0;
int s_stop_after_failed_reads = 0;

void request_stop()
{
    s_reader_stop = 1;
}

bool scripted_read(char* buf, std::size_t size)
{
    // A stored byte lies between -128 and 127, so 1000 cannot be mistaken for one, not even for
    // the -1 that a 0xff byte gives.
    if (s_command != kUntouched) {
        s_stored.push_back(s_command);
    }
    s_command = kUntouched;
    if (s_input_at == s_input.size()) {
        buf[0] = 0;
        // With the limit at 0 this never matches, as the count is already 1 at the first failure;
        // the stop must then come from outside.
        if (++s_failed_reads == s_stop_after_failed_reads) {
            request_stop();
        }
        return false;
    }
    std::size_t n = 0;
    while (n + 1 < size && s_input_at < s_input.size()) {
        buf[n] = s_input[s_input_at++];
        if (buf[n++] == '\n') {
            break;
        }
    }
    buf[n] = 0;
    return true;
}

class CommandReaderTest : public DeviceWatchTest {
protected:
    void SetUp() override
    {
        reset_device_watch(scripted_read);
        s_input.clear();
        s_input_at = 0;
        s_stored.clear();
        s_failed_reads = 0;
        // The first failed read still collects the command of the last line; the second one ends
        // the reader.
        s_stop_after_failed_reads = 2;
        s_command = kUntouched;
    }
};

TEST_F(CommandReaderTest, StoresTheFirstByteOfEveryLineAsASignedByte)
{
    const std::string long_line = "a" + std::string(1022, 'x') + "b" + std::string(10, 'y') + "\n";
    s_input = std::string("1\n\n2 and more\n\x80 high\n\xff\ne\n") + std::string(1, '\0') + "after nul\n" + long_line;

    EXPECT_EQ(command_reader(nullptr), 0u);

    // The line that begins with a null byte leaves no entry. The long line leaves two: 'a' and
    // 1022 'x' fill one read of 1023 bytes, and the next read begins at 'b'.
    const std::vector<int> expected = {'1', '\n', '2', -128, -1, 'e', 'a', 'b'};
    EXPECT_EQ(s_stored, expected);
}

std::atomic<int> s_exit_signal{0};

TEST_F(CommandReaderTest, ExitWhileAStepHoldsTheLockShutsDownFromAnotherThread)
{
    // A step that hangs holds the lock: the reader still reads on, and 'e'
    // starts the shutdown itself.
    devicewatch_configure([](int signal) { s_exit_signal = signal; }, platform::unix_time_s, scripted_read);
    // Taken before the reader starts, so that 'e' is bound to find the lock held.
    std::unique_lock step(s_state_lock);
    s_input = "?\ne\n";
    std::thread reader([] { command_reader(nullptr); });
    // Waits at most about 10 seconds, so a shutdown that does not come fails the test instead of
    // hanging it.
    for (int i = 0; i < 1000 && s_exit_signal == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    step.unlock();
    reader.join();
    EXPECT_EQ(s_exit_signal, 15);
    EXPECT_EQ(s_stored, (std::vector<int>{'?', 'e'}));
    EXPECT_TRUE(log_texts(3).size() == 1 && log_texts(3)[0].starts_with("command_reader: 'e' while a state step"));
}

TEST_F(CommandReaderTest, StopFlagSetBeforehandEndsItWithoutReading)
{
    request_stop();
    s_input = "1\n";
    EXPECT_EQ(command_reader(nullptr), 0u);
    EXPECT_EQ(s_input_at, 0u);
}

TEST_F(CommandReaderTest, AfterTheEndOfInputItPausesAndStillEndsPromptly)
{
    s_stop_after_failed_reads = 0;  // stopped from outside
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    command_reader(nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stopper.join();

    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
    // Two reads show that the reader tries again after the end of input; at most ten in about 500
    // ms show that it pauses in between and does not spin.
    EXPECT_GE(s_failed_reads, 2);
    EXPECT_LE(s_failed_reads, 10);
}

}  // namespace
