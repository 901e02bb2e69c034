#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_file_internal.h"
#include "log/log_file_setup.h"
#include "testsupport/log_fixtures.h"
#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/version.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Lines, the first twenty of them empty: a file cut after any of them has
// every length from 16 to 36 bytes.
const std::string kText = std::string(20, '\n') + "Twenty-one bytes, then a second line\nand a third.\n";

// Where a file of whole lines may end: after a line feed. The next line
// after a file that ends inside a line starts with a line feed of its own.
bool at_line_end(std::size_t size)
{
    return size == 0 || kText[size - 1] == '\n';
}

void write_run(const std::string& text)
{
    OpenLogFile file;
    file.write(text.data(), static_cast<int>(text.size()));
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

class LogFileTest : public testing::Test {
protected:
    void SetUp() override { log_file_setup(path_, kTestKeys); }

    TempDir dir_;
    const std::string path_ = dir_.file("file.log.bin");
    const std::string header_ = log_header(kTestKeys);
    const std::string body_ = cfb64_encrypt(kTestKeys, kText);
};

// Header only, 16 to 23 bytes, multiples of 8 from 24 on, and the rest.
TEST_F(LogFileTest, ContinuesTheStreamOfAFileOfEveryLength)
{
    for (std::size_t written = 0; written <= kText.size(); ++written) {
        if (!at_line_end(written)) {
            continue;
        }
        write_file(path_, header_ + body_.substr(0, written));
        write_run(kText.substr(written));
        EXPECT_EQ(header_ + body_, read_file(path_)) << "file of " << 16 + written << " bytes";
    }
}

TEST_F(LogFileTest, TwoOpeningsGiveTheSameFileAsOnePass)
{
    for (std::size_t split = 0; split <= kText.size(); ++split) {
        if (!at_line_end(split)) {
            continue;
        }
        write_file(path_, header_);
        write_run(kText.substr(0, split));
        write_run(kText.substr(split));
        EXPECT_EQ(header_ + body_, read_file(path_)) << "split at " << split;
    }
}

struct CutCase {
    const char* name;
    std::string (*change)(const std::string& file);
};

// A file is only ever appended to: whatever its last bytes are (a writer
// killed inside its append, a file cut or added to by someone else), they
// stay as they are, and the next line starts on a line of its own.
TEST_F(LogFileTest, TheBytesOfACutOrAppendedFileStayAndTheNextLineStartsOnItsOwn)
{
    const CutCase cases[] = {
        {"cut in the middle of a line", [](const std::string& file) { return file.substr(0, file.size() - 9); }},
        {"cut at a block boundary",
         [](const std::string& file) { return file.substr(0, 16 + (file.size() - 17) / 8 * 8); }},
        {"5 bytes appended", [](const std::string& file) { return file + "\x01\x02\x03\x04\x05"; }},
        {"header and 4 bytes", [](const std::string& file) { return file.substr(0, 20); }},
    };
    for (const CutCase& c : cases) {
        std::filesystem::remove(path_);
        log_file_line("one");
        log_file_line("two, a line longer than a cipher block or two");
        std::string changed = c.change(read_file(path_));
        write_file(path_, changed);
        // Appended bytes decrypt to whatever the key stream makes of them,
        // now and then a line feed, which the writer rightly takes as the
        // end of a line; flipping the low bit of the last byte flips the
        // same bit of the text's last character.
        if (log_text(path_).ends_with("\n")) {
            changed.back() ^= 1;
            write_file(path_, changed);
        }
        const std::string before = read_file(path_);
        const std::string before_text = log_text(path_);
        ASSERT_FALSE(before_text.ends_with("\n")) << c.name;
        log_file_line("next");
        const std::string after = read_file(path_);
        EXPECT_EQ(before, after.substr(0, before.size())) << c.name;
        const std::string text = log_text(path_);
        ASSERT_EQ(before_text, text.substr(0, before_text.size())) << c.name;
        const std::string added = text.substr(before_text.size());
        EXPECT_TRUE(added.starts_with("\n*[") && added.ends_with("] next\n")) << c.name << ": " << added;
        EXPECT_EQ(2, std::count(added.begin(), added.end(), '\n')) << c.name << ": " << added;
    }
}

// Another process holds the lock of the file (here: another opening of it,
// which the lock tells apart from ours). The holder lets it go when told, or
// on its own after a minute, so that a writer that waits for it without a
// bound ends the test with lines that should have been dropped.
class HeldLock {
public:
    explicit HeldLock(const std::string& path)
    {
        locked_ = holder_.emplace().open(path, 0) == platform::AppendOpen::opened;
        thread_ = std::thread([this] {
            const std::int64_t deadline = platform::process_clock_ms() + 60000;
            while (!release_ && platform::process_clock_ms() < deadline) {
                platform::sleep_ms(1);
            }
            holder_.reset();
        });
    }
    ~HeldLock()
    {
        release_ = true;
        thread_.join();
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool locked() const { return locked_; }

private:
    std::optional<platform::LockedAppendFile> holder_;
    bool locked_ = false;
    std::atomic<bool> release_{false};
    std::thread thread_;
};

TEST_F(LogFileTest, ALineThatFindsTheLockHeldIsDroppedAndCounted)
{
    log_file_line("before");
    {
        HeldLock held(path_);
        ASSERT_TRUE(held.locked());
        log_file_line("dropped one");
        log_file_line("dropped two");
    }
    log_file_line("after");
    const std::vector<std::string> lines = split_lines(log_text(path_));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[lines.size() - 3].ends_with("] before")) << lines[lines.size() - 3];
    EXPECT_TRUE(
        lines[lines.size() - 2].ends_with("] log_file_line: lines that could not be written before this one: 2"))
        << lines[lines.size() - 2];
    EXPECT_TRUE(lines.back().ends_with("] after")) << lines.back();
}

// Another writer that takes the lock for each of its own appends, as a
// second pellomar writing the same file does, one after the other: every line
// of ours gets in (its bytes are not our stream's: each of our lines that
// follows them starts with a line feed of its own).
TEST_F(LogFileTest, AWriterThatHoldsTheLockForItsOwnAppendsLosesNoLine)
{
    log_file_line("start");
    std::atomic<bool> done{false};
    std::atomic<int> appends{0};
    std::thread other([&] {
        while (!done) {
            platform::LockedAppendFile file;
            if (file.open(path_, 1000) == platform::AppendOpen::opened) {
                const std::string line(100, 'z');
                appends += file.append(line.data(), line.size());
            }
        }
    });
    const std::int64_t deadline = platform::process_clock_ms() + 10000;
    while (appends == 0 && platform::process_clock_ms() < deadline) {
        platform::sleep_ms(1);
    }
    const int kLines = 200;
    for (int i = 0; i < kLines; ++i) {
        log_file_line("line %d", i);
    }
    const int appended = appends;
    done = true;
    other.join();
    EXPECT_GT(appended, 0);
    const std::string text = log_text(path_);
    EXPECT_EQ(std::string::npos, text.find("could not be written")) << text;
    for (int i = 0; i < kLines; ++i) {
        EXPECT_NE(std::string::npos, text.find("] line " + std::to_string(i) + "\n")) << i;
    }
}

TEST_F(LogFileTest, WriteLengths)
{
    write_file(path_, header_);
    {
        OpenLogFile file;
        file.write("abc", -1);
        file.write("zzz", 0);
        file.write("zzz", -2);
        file.write("de\0f", 4);
    }
    EXPECT_EQ(header_ + cfb64_encrypt(kTestKeys, std::string("abcde\0f", 7)), read_file(path_));
}

// A file shorter than the header holds no text (a header cut by a full disk,
// a file created by someone else): it starts again from the header.
TEST_F(LogFileTest, FileShorterThanTheHeaderStartsAgain)
{
    const std::string junk = "0123456789abcde";
    for (std::size_t size : {0u, 1u, 7u, 8u, 15u}) {
        write_file(path_, junk.substr(0, size));
        log_file_line("after %d bytes", static_cast<int>(size));
        const std::string text = log_text(path_);
        EXPECT_EQ(0u, text.find(std::string(kOpening) + "Process: '")) << size << ": " << text;
        EXPECT_TRUE(text.ends_with("] after " + std::to_string(size) + " bytes\n")) << text;
    }
}

// A block cipher that fails mid-stream leaves the file as it was: the bytes
// it would have produced are not ciphertext. File logging stays off, and the
// console says so once.
TEST_F(LogFileTest, FailingCipherWritesNothingAndSwitchesFileLoggingOff)
{
    log_file_line("before");
    const std::string before = read_file(path_);
    log_file_unload_cipher();
    g_log_to_console = 1;
    CaptureStderr();
    log_file_line("secret one");
    log_file_line("secret two");
    const std::string console = GetCapturedStderr();
    g_log_to_console = 0;
    EXPECT_EQ("log_file_write: file logging is off: the DES-EDE3 block encryption failed\n", console);
    EXPECT_EQ(before, read_file(path_));
}

TEST_F(LogFileTest, ALineLongerThanTheStdioBufferIsWrittenWhole)
{
    const std::string long_text(10000, 'x');
    log_file_line("%s", long_text.c_str());
    log_file_line("next");
    const std::vector<std::string> lines = split_lines(log_text(path_));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].ends_with("] \"" + long_text + "\"")) << lines[lines.size() - 2].size();
    EXPECT_TRUE(lines.back().ends_with("] next"));
}

std::string version_line(const std::string& path)
{
    std::uint16_t v[4] = {};
    platform::file_version(path, v);
    char line[64];
    std::snprintf(line, sizeof line, "Version: %04d.%04d.%04d.%04d", v[0], v[1], v[2], v[3]);
    return line;
}

TEST_F(LogFileTest, NewFileStartsWithHeaderOpeningAndBanner)
{
    log_file_line("first line");
    ASSERT_EQ(header_, read_file(path_).substr(0, 16));
    const std::string text = log_text(path_);
    ASSERT_EQ(0u, text.find(kOpening)) << text;
    const std::vector<std::string> lines = split_lines(text.substr(std::strlen(kOpening)));

    const std::string program = platform::module_path();
    const std::uint32_t pid = platform::process_id();
    char process[64];
    std::snprintf(process, sizeof process, "' id=%lu(%08X)", static_cast<unsigned long>(pid),
                  static_cast<unsigned>(pid));
    const std::string expected[] = {
        "Process: '" + platform::path_for_log(program) + process,
        version_line(program),
        "Module: '" + platform::path_for_log(program) + "'",
        version_line(program),
        "Current Folder: '" + platform::path_for_log(platform::current_dir()) + "'",
    };
    platform::OsVersion os;
    const bool has_os = platform::os_version(os);
    // The five lines above, the date, the OS version where the platform has one, then the first line.
    ASSERT_EQ(has_os ? 8u : 7u, lines.size()) << text;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(expected[i], lines[i]);
    }
    int month, day, hour, minute, second;
    EXPECT_EQ(5, std::sscanf(lines[5].c_str(), "Date: %2d-%2d %2d.%2d.%2d", &month, &day, &hour, &minute, &second))
        << lines[5];
    EXPECT_EQ(20u, lines[5].size()) << lines[5];
    if (has_os) {
        char line[160];
        std::snprintf(line, sizeof line, "OS Version: ver:%d.%02d, build:0x%08X platform-id:%d, CSDVersion:'%s'",
                      static_cast<int>(os.major), static_cast<int>(os.minor), static_cast<unsigned>(os.build),
                      static_cast<int>(os.platform_id), os.service_pack.c_str());
        EXPECT_EQ(line, lines[6]);
    }
    EXPECT_TRUE(lines.back().ends_with("] first line")) << lines.back();
}

TEST_F(LogFileTest, DeletedFileStartsAgainWithHeaderAndBanner)
{
    log_file_line("one");
    ASSERT_TRUE(std::filesystem::remove(path_));
    log_file_line("two");
    const std::string text = log_text(path_);
    EXPECT_EQ(0u, text.find(std::string(kOpening) + "Process: '")) << text;
    EXPECT_EQ(std::string::npos, text.find("] one\n"));
    EXPECT_TRUE(text.ends_with("] two\n")) << text;
}

struct InitCase {
    const char* name;
    std::string drive;
    const char* key_file;  // null: none
    std::string reason;    // empty: file logging is on
};

TEST(LogFileInit, KeyFileAndNameDecideWhetherFileLoggingIsOn)
{
    TempDir dir;
    CurrentDir in_dir(dir.path());
    std::filesystem::create_directory(dir.path() / "sc-log");
    const std::string program = dir.file("pellomar.exe");
    const std::string key_path = program + ".logkeys";
    const char* keys = "0123456789abcdef 23456789abcdef01 456789abcdef0123\nf69f2445df4f9b17 5a1700ff800a2573\n";
    const InitCase cases[] = {
        {"no key file", ".", nullptr, "key file '" + key_path + "' cannot be read"},
        {"short key file", ".", "0123", "key file '" + key_path + "' does not hold exactly 80 hexadecimal digits"},
        {"bad character", ".", "g",
         "key file '" + key_path + "' holds a character that is neither a hexadecimal digit nor white space"},
        {"long drive", std::string(32, '.'), keys, "SystemDrive is longer than 31 characters"},
        {"good", ".", keys, ""},
    };
    g_log_to_console = 1;
    for (const InitCase& c : cases) {
        std::filesystem::remove(key_path);
        if (c.key_file != nullptr) {
            write_file(key_path, c.key_file);
            std::filesystem::permissions(key_path,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        log_file_setup_from_program(c.drive, program);
        CaptureStderr();
        log_report_file_state();
        EXPECT_EQ(c.reason.empty() ? "" : "log_file_init: file logging is off: " + c.reason + "\n", GetCapturedStderr())
            << c.name;
        log_file_line("hello");
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "sc-log")) {
            files.push_back(entry.path());
        }
        ASSERT_EQ(c.reason.empty() ? 1u : 0u, files.size()) << c.name;
    }
    g_log_to_console = 0;

    const std::string name = std::filesystem::directory_iterator(dir.path() / "sc-log")->path().filename().string();
    char pid[32];
    std::snprintf(pid, sizeof pid, ".pid%08X.log.bin", static_cast<unsigned>(platform::process_id()));
    EXPECT_EQ(0u, name.find("pellomar.exe.")) << name;
    EXPECT_TRUE(name.ends_with(pid)) << name;
    const std::string text = log_text((dir.path() / "sc-log" / name).string());
    EXPECT_EQ(0u, text.find(std::string(kOpening) + "Process: '")) << text;
    EXPECT_TRUE(text.ends_with("] hello\n")) << text;
}

}  // namespace
