// Faults of the log file that need the system to inject them: another
// program holding the file without shared access.
#include <gtest/gtest.h>

#include <windows.h>

#include "log/log.h"
#include "log/log_file_internal.h"
#include "testsupport/log_fixtures.h"

namespace {

// An indexer, a backup or a virus scanner holds the file without sharing it;
// the line is given up after a few tries, and the next one says so.
TEST(LogFileWin32, ALineThatFindsTheFileHeldIsDroppedAndCounted)
{
    TempDir dir;
    const std::string path = dir.file("held.log.bin");
    log_file_setup(path, kTestKeys);
    log_file_line("before");
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    log_file_line("dropped");
    CloseHandle(held);
    log_file_line("after");
    const std::string text = log_text(path);
    EXPECT_EQ(std::string::npos, text.find("dropped"));
    const std::size_t before = text.find("] before\n");
    const std::size_t note = text.find("] log_file_line: lines that could not be written before this one: 1\n");
    ASSERT_NE(std::string::npos, before) << text;
    ASSERT_NE(std::string::npos, note) << text;
    EXPECT_LT(before, note);
    EXPECT_TRUE(text.ends_with("] after\n")) << text;
    EXPECT_EQ(text.find(kOpening), text.rfind(kOpening)) << "one opening: " << text;
}

}  // namespace
