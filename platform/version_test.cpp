#include "platform/paths.h"
#include "platform/version.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace {

std::string text_of(const std::uint16_t version[4])
{
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
           std::to_string(version[3]);
}

TEST(FileVersion, ReadsTheStampOfThisProgram)
{
    std::uint16_t version[4] = {9, 9, 9, 9};
    ASSERT_TRUE(platform::file_version(platform::module_path(), version));
    EXPECT_EQ(text_of(version), PLATFORM_TEST_VERSION);
}

TEST(FileVersion, GivesZerosForAFileWithoutVersionAndFailsForAMissingFile)
{
    const TempDir dir;
    const std::filesystem::path file = dir.path() / "plain.txt";
    std::ofstream(file) << "no version here\n";
    std::uint16_t version[4] = {9, 9, 9, 9};
    EXPECT_TRUE(platform::file_version(file.string(), version));
    EXPECT_EQ(text_of(version), "0.0.0.0");
    std::filesystem::remove(file);

    std::uint16_t missing[4] = {9, 9, 9, 9};
    EXPECT_FALSE(platform::file_version(file.string(), missing));
    EXPECT_EQ(text_of(missing), "0.0.0.0");
}

}  // namespace
