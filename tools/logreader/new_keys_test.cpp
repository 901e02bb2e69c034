#include "tools/logreader/new_keys.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "log/log_keys.h"
#include "testsupport/log_fixtures.h"

namespace {

TEST(NewKeys, WritesEightyHexDigitsThatReadAsKeys)
{
    TempDir dir;
    const std::string first = dir.file("first.logkeys");
    const std::string second = dir.file("second.logkeys");
    std::string problem;
    ASSERT_TRUE(write_new_log_keys(first, problem)) << problem;
    ASSERT_TRUE(write_new_log_keys(second, problem)) << problem;

    const std::string text = read_file(first);
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return std::isxdigit(c) != 0; }), 80);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef \n"), std::string::npos) << text;
    LogFileKeys keys;
    EXPECT_TRUE(read_log_keys(first, platform::FileOwners::anyone, keys, problem)) << problem;
    EXPECT_NE(text, read_file(second));
}

TEST(NewKeys, LeavesAnExistingFileAsItIs)
{
    TempDir dir;
    const std::string path = dir.file("pellomar.exe.logkeys");
    write_file(path, "the old keys");
    std::string problem;
    EXPECT_FALSE(write_new_log_keys(path, problem));
    EXPECT_EQ(problem, "exists already; it is left as it is");
    EXPECT_EQ(read_file(path), "the old keys");
}

TEST(NewKeys, SaysWhyAFileCannotBeCreated)
{
    TempDir dir;
    const std::string path = dir.file("missing-folder/pellomar.exe.logkeys");
    std::string problem;
    EXPECT_FALSE(write_new_log_keys(path, problem));
    EXPECT_TRUE(problem.starts_with("was not written: it cannot be created")) << problem;
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
