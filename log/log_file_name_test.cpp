/*
 * Checks the log file's name against a table of inputs, without creating a file. Each row gives
 * the parts of a name and either the exact result or the reason for refusal, and one loop passes
 * them to log_file_name. The folder constants and with_separators absorb the platform differences,
 * so the same rows serve Windows and Linux.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "log/log_file_internal.h"

#if !defined(_WIN32)
#include <cstdlib>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
// The folder without SystemDrive, and with an empty one.
const std::string kUnsetFolder = "c:\\sc-log";
// An empty drive still counts as set, so "c:" does not replace it and the folder starts with the
// separator.
const std::string kEmptyFolder = "\\sc-log";
#else
constexpr char kSeparator = '/';
// Linux keeps its logs in the system's folder (root) or the user's state
// folder when SystemDrive names none.
const std::string kUnsetFolder = geteuid() == 0 ? "/var/log/pellomar" : "/state/pellomar/log";
// On Linux an empty drive is handled like an unset one.
const std::string kEmptyFolder = kUnsetFolder;
#endif

// Expected names are written with '|' where the platform's separator goes.
std::string with_separators(std::string name)
{
    // Only '|' is changed: a '/' that belongs to the base name, as in "/pellomar", must stay on
    // Windows too.
    std::replace(name.begin(), name.end(), '|', kSeparator);
    return name;
}

struct NameCase {
    const char* name;
    LogFileNameParts parts;
    std::string expected;  // empty: refused
    // Null means that the name must be built; the loop decides by this field, not by an empty
    // expected name.
    const char* problem;
};

TEST(LogFileName, FollowsTheFormat)
{
#if !defined(_WIN32)
    // Must come before the first log_file_name call and match the "/state" in kUnsetFolder; root's
    // folder does not depend on it.
    setenv("XDG_STATE_HOME", "/state", 1);
#endif
    // The longest base that fits with drive "D:": 10 characters of folder and separators, 214 of
    // base and 35 of date, process id and endings make 259.
    const std::string long_base(214, 'm');
    const NameCase cases[] = {
        {"no SystemDrive",
         {std::nullopt, "C:\\dir\\pellomar.exe", 10, 28, 18, 21, 56, 0x1A2C},
         kUnsetFolder + with_separators("|pellomar.exe.10_28-18_21_56.pid00001A2C.log.bin"),
         nullptr},
        {"SystemDrive",
         {"C:", "/usr/bin/pellomar", 1, 2, 3, 4, 5, 0xFFFFFFFF},
         with_separators("C:|sc-log|pellomar.01_02-03_04_05.pidFFFFFFFF.log.bin"),
         nullptr},
        {"empty SystemDrive",
         {"", "a/b\\pellomar.exe", 12, 31, 23, 59, 59, 0},
         kEmptyFolder + with_separators("|pellomar.exe.12_31-23_59_59.pid00000000.log.bin"),
         nullptr},
        {"separator only in first place",
         {"D:", "/pellomar", 1, 1, 0, 0, 0, 1},
         with_separators("D:|sc-log|/pellomar.01_01-00_00_00.pid00000001.log.bin"),
         nullptr},
        {"no folder",
         {"D:", "pellomar", 1, 1, 0, 0, 0, 1},
         with_separators("D:|sc-log|pellomar.01_01-00_00_00.pid00000001.log.bin"),
         nullptr},
        {"empty module path",
         {"D:", "", 1, 1, 0, 0, 0, 1},
         with_separators("D:|sc-log|pcscd.01_01-00_00_00.pid00000001.log.bin"),
         nullptr},
        {"module path ends in a separator",
         {"D:", "dir/", 1, 1, 0, 0, 0, 1},
         with_separators("D:|sc-log|pcscd.01_01-00_00_00.pid00000001.log.bin"),
         nullptr},
        {"31-character drive",
         {std::string(31, 'd'), "p", 1, 1, 0, 0, 0, 1},
         std::string(31, 'd') + with_separators("|sc-log|p.01_01-00_00_00.pid00000001.log.bin"),
         nullptr},
        {"32-character drive",
         {std::string(32, 'd'), "p", 1, 1, 0, 0, 0, 1},
         "",
         "SystemDrive is longer than 31 characters"},
        {"259 characters",
         {"D:", "/x/" + long_base, 10, 28, 18, 21, 56, 0x1A2C},
         with_separators("D:|sc-log|") + long_base + ".10_28-18_21_56.pid00001A2C.log.bin",
         nullptr},
        {"260 characters",
         {"D:", "/x/" + long_base + "m", 10, 28, 18, 21, 56, 0x1A2C},
         "",
         "the log file name would be longer than 259 characters"},
    };
    for (const NameCase& c : cases) {
        // Fresh for each case, so a reason left by an earlier refusal cannot satisfy a later one.
        std::string name, problem;
        const bool made = log_file_name(c.parts, name, problem);
        if (c.problem == nullptr) {
            EXPECT_TRUE(made) << c.name << ": " << problem;
            EXPECT_EQ(c.expected, name) << c.name;
        } else {
            EXPECT_FALSE(made) << c.name;
            EXPECT_EQ(c.problem, problem) << c.name;
        }
    }
    // Guards the arithmetic of the limit case; the index 9 must follow when rows are added or
    // removed before it.
    EXPECT_EQ(259u, cases[9].expected.size());
}

}  // namespace
