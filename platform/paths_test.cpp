#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/environment.h"

namespace {

TEST(ExpandEnv, ReplacesKnownNamesAndKeepsTheRest)
{
    set_test_env("PM_TEST_DIR", "C:\\kit");
    struct Case {
        const char* text;
        const char* expanded;
    };
    // In "50% of %PM_TEST_DIR%" the first two percent signs pair up around the unknown name " of
    // ", so the variable after them is not seen as a reference.
    const Case cases[] = {
        {"%PM_TEST_DIR%\\x.dll", "C:\\kit\\x.dll"},
        {"a%PM_TEST_DIR%b%PM_TEST_DIR%", "aC:\\kitbC:\\kit"},
        {"%PM_TEST_UNSET%\\x.dll", "%PM_TEST_UNSET%\\x.dll"},
        {"%PM_TEST_UNSET%%PM_TEST_DIR%", "%PM_TEST_UNSET%C:\\kit"},
        {"100%", "100%"},
        {"50% of %PM_TEST_DIR%", "50% of %PM_TEST_DIR%"},
        {"%%x", "%%x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        EXPECT_TRUE(platform::expand_env(c.text, 1023, out)) << c.text;
        EXPECT_EQ(out, c.expanded) << c.text;
    }
}

TEST(ExpandEnv, FailsWhenTheResultIsLongerThanTheLimit)
{
    set_test_env("PM_TEST_DIR", "C:\\kit");
    std::string out = "untouched";
    // The value has 6 characters, so a limit of 5 is too small and 6 just enough; a failure leaves
    // out as it was.
    EXPECT_FALSE(platform::expand_env("%PM_TEST_DIR%", 5, out));
    EXPECT_FALSE(platform::expand_env("abcdef", 5, out));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(platform::expand_env("%PM_TEST_DIR%", 6, out));
    EXPECT_EQ(out, "C:\\kit");
}

TEST(GetEnv, TellsAnEmptyValueFromAMissingOne)
{
    set_test_env("PM_TEST_EMPTY", "");
    EXPECT_EQ(platform::get_env("PM_TEST_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(platform::get_env("PM_TEST_UNSET"), std::nullopt);
}

TEST(PathIsRelative, AbsoluteMeansLeadingBackslashOrDriveColon)
{
    struct Case {
        const char* path;
        bool relative;
    };
    // "C:x.dll" counts as absolute although Windows resolves it against the current folder of that
    // drive, and "/opt/x.dll" counts as relative.
    const Case cases[] = {
        {"", true},
        {"x.dll", true},
        {"lib\\x.dll", true},
        {"/opt/x.dll", true},
        {"ab:c", true},
        {"\\x.dll", false},
        {"\\\\host\\share\\x.dll", false},
        {"C:\\Tools\\x.dll", false},
        {"C:x.dll", false},
        {"1:", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::path_is_relative(c.path), c.relative) << c.path;
    }
}

TEST(PathIsFull, NamesOneFileWhateverTheCurrentDriveAndFolder)
{
    struct Case {
        const char* path;
        bool windows;
        bool posix;
    };
    const Case cases[] = {
        {"", false, false},           {"x.exe", false, false},
        {"sub\\x.exe", false, false}, {"\\x.exe", false, false},
        {"C:x.exe", false, false},    {"C:\\x.exe", true, false},
        {"c:/x.exe", true, false},    {"\\\\host\\share\\x.exe", true, false},
        {"/opt/x", false, true},      {"//host/share/x", true, true},
    };
    for (const Case& c : cases) {
#if defined(_WIN32)
        const bool expected = c.windows;
#else
        const bool expected = c.posix;
#endif
        EXPECT_EQ(platform::path_is_full(c.path), expected) << c.path;
    }
}

TEST(ModulePath, NamesThisProgram)
{
    const std::string path = platform::module_path();
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_NE(path.find("platform_test"), std::string::npos) << path;
    EXPECT_FALSE(std::filesystem::exists(path + ".missing"));
}

}  // namespace
