#include "log/log_keys.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testsupport/log_fixtures.h"

namespace {

const char kDigits[] = "0123456789abcdef23456789abcdef01456789abcdef0123f69f2445df4f9b175a1700ff800a2573";

struct ParseCase {
    const char* name;
    std::string text;
    const char* problem;  // null: parses to kTestKeys
};

TEST(LogKeys, ParsesEightyDigitsAndRejectsTheRest)
{
    const std::string digits = kDigits;
    const ParseCase cases[] = {
        {"plain", digits, nullptr},
        {"upper case, grouped, lines",
         " 0123456789ABCDEF\n23456789 abcdef01\r\n456789abcdef0123\tf69f2445df4f9b17\n"
         "5a17 00ff 800a 2573\n",
         nullptr},
        {"79 digits", digits.substr(1), "does not hold exactly 80 hexadecimal digits"},
        {"81 digits", digits + "0", "does not hold exactly 80 hexadecimal digits"},
        {"empty", "", "does not hold exactly 80 hexadecimal digits"},
        {"0x prefix", "0x" + digits.substr(2), "holds a character that is neither a hexadecimal digit nor white space"},
        {"NUL byte", digits.substr(0, 40) + std::string(1, '\0') + digits.substr(40),
         "holds a character that is neither a hexadecimal digit nor white space"},
    };
    for (const ParseCase& c : cases) {
        LogFileKeys keys = {};
        std::string problem;
        const bool parsed = parse_log_keys(c.text, keys, problem);
        if (c.problem == nullptr) {
            EXPECT_TRUE(parsed) << c.name << ": " << problem;
            EXPECT_EQ(0, std::memcmp(&keys, &kTestKeys, sizeof keys)) << c.name;
        } else {
            EXPECT_FALSE(parsed) << c.name;
            EXPECT_EQ(c.problem, problem) << c.name;
        }
    }
}

TEST(LogKeys, ReadsTheFileOrSaysItCannot)
{
    TempDir dir;
    LogFileKeys keys = {};
    std::string problem;
    EXPECT_FALSE(read_log_keys(dir.file("missing.logkeys"), platform::FileOwners::anyone, keys, problem));
    EXPECT_EQ("cannot be read", problem);
    EXPECT_FALSE(read_log_keys(dir.path().string(), platform::FileOwners::anyone, keys, problem)) << "a folder";

    write_file(dir.file("good.logkeys"), std::string(kDigits) + "\n");
    EXPECT_TRUE(read_log_keys(dir.file("good.logkeys"), platform::FileOwners::anyone, keys, problem));
    EXPECT_EQ(0, std::memcmp(&keys, &kTestKeys, sizeof keys));
}

}  // namespace
