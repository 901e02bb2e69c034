#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "supervisor/config_files.h"
#include "supervisor/config_internal.h"
#include "testsupport/environment.h"
#include "testsupport/temp_dir.h"

namespace {

std::vector<std::string> g_lines;

}  // namespace

// The log's file line, reduced to what read_config uses: "%s" renders its
// text in double quotes, "%d" a decimal number.
void log_file_line(const char* format, ...)
{
    std::string line;
    va_list arguments;
    va_start(arguments, format);
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            line += '"' + std::string(va_arg(arguments, const char*)) + '"';
            ++p;
        } else if (p[0] == '%' && p[1] == 'd') {
            line += std::to_string(va_arg(arguments, int));
            ++p;
        } else {
            line += *p;
        }
    }
    va_end(arguments);
    g_lines.push_back(line);
}

namespace {

const char kDir[] = "C:\\Tools\\";

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        program_ = (folder_ / "pellomar").string();
        // The user's configuration folder of the search, empty.
        set_test_env("XDG_CONFIG_HOME", (folder_ / "config").string());
        g_lines.clear();
    }

    // Writes the file beside the program and reads it.
    AppConfig read(const std::string& content, const char* module_dir = kDir)
    {
        std::ofstream(program_ + ".conf", std::ios::binary) << content;
        AppConfig config{};
        g_lines.clear();
        read_config_from(program_, module_dir, config);
        return config;
    }

    // The file lines after "reading configuration file" and the "log line" lines.
    std::vector<std::string> key_lines() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : g_lines) {
            if (line.find("reading configuration file") == std::string::npos &&
                line.find("log line") == std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    const TempDir dir_;
    const std::filesystem::path& folder_ = dir_.path();
    std::string program_;
};

struct PathCase {
    const char* line;
    const char* expected;
};

TEST_F(ConfigTest, PathKeysAreMadeAbsoluteByTheRelativePathTest)
{
    const PathCase cases[] = {
        {"altscard=lib\\x.dll\n", "C:\\Tools\\lib\\x.dll"},
        {"altscard=/opt/x.dll\n", "/opt/x.dll"},
        {"altscard=\\\\host\\share\\x.dll\n", "\\\\host\\share\\x.dll"},
        {"altscard=\\x.dll\n", "\\x.dll"},
        {"altscard=D:x.dll\n", "D:x.dll"},
        {"altscard=a.dll\tcomment\n", "C:\\Tools\\a.dll"},
        {"altscard=a.dll  \n", "C:\\Tools\\a.dll  "},
        {"altscard= a.dll\n", "C:\\Tools\\ a.dll"},
        {"altscard=a.dll\r\n", "C:\\Tools\\a.dll"},
        {"altscard=a.dll", "C:\\Tools\\a.dll"},
    };
    for (const PathCase& c : cases) {
        EXPECT_STREQ(read(c.line).altscard, c.expected) << c.line;
    }
}

TEST_F(ConfigTest, EveryKeyWritesItsLinesInOrder)
{
    AppConfig config = read("vreaderpath=v\n"
                            "altscard=C:\\a.dll\n"
                            "altscardservercmd=%ProgramFiles%\\srv.exe -x\n"
                            "tclib=t.dll\n"
                            "tcservercmd=tcsrv\n"
                            "exitonsleep= true\n"
                            "cspname=My CSP\n");
    EXPECT_STREQ(config.vreaderpath, "C:\\Tools\\v");
    EXPECT_STREQ(config.altscard, "C:\\a.dll");
    EXPECT_STREQ(config.altscardservercmd, "%ProgramFiles%\\srv.exe -x");
    EXPECT_STREQ(config.tclib, "C:\\Tools\\t.dll");
    EXPECT_STREQ(config.tcservercmd, "tcsrv");
    EXPECT_EQ(config.exitonsleep, 1);
    EXPECT_STREQ(config.cspname, "My CSP");
    const std::vector<std::string> expected = {
        "read_config: VREADER PATH before expand='\"v\"'",
        "read_config: VREADER PATH after expand='\"v\"'",
        "read_config: VREADER PATH full path='\"C:\\Tools\\v\"'",
        "read_config: ALTSCARD PATH before expand='\"C:\\a.dll\"'",
        "read_config: ALTSCARD PATH after expand='\"C:\\a.dll\"'",
        "read_config: ALTSCARD PATH full path='\"C:\\a.dll\"'",
        "read_config: ALTSCARD SERVER CMD='\"%ProgramFiles%\\srv.exe -x\"'",
        "read_config: TC LIB PATH before expand='\"t.dll\"'",
        "read_config: TC LIB PATH after expand='\"t.dll\"'",
        "read_config: TC LIB PATH full path='\"C:\\Tools\\t.dll\"'",
        "read_config: TC SERVER CMD='\"tcsrv\"'",
        "read_config: exitonsleep value: '\"true\"'",
        "read_config: read exitonsleep=1",
        "read_config: CSP_NAME='\"My CSP\"'",
    };
    EXPECT_EQ(key_lines(), expected);
}

// Walks the reader's table: each key sets its own field and nothing else,
// and the same key with an empty value sets nothing.
TEST_F(ConfigTest, EveryKeyOfTheTableSetsItsFieldAndAnEmptyValueNothing)
{
    const AppConfig empty{};
    for (const ConfigKey& key : config_keys()) {
        const std::string name(key.name);
        AppConfig config = read(name + "=true\n");
        if (key.text != nullptr) {
            EXPECT_STREQ(config.*key.text, key.kind == ConfigKeyKind::Path ? "C:\\Tools\\true" : "true") << name;
            std::memset(config.*key.text, 0, kConfigFieldSize);
        } else {
            EXPECT_EQ(config.*key.flag, 1) << name;
            config.*key.flag = 0;
        }
        EXPECT_EQ(std::memcmp(&config, &empty, sizeof config), 0) << name << " set another field";
        EXPECT_FALSE(key_lines().empty()) << name;

        config = read(name + "=\n");
        EXPECT_EQ(std::memcmp(&config, &empty, sizeof config), 0) << name;
        EXPECT_TRUE(key_lines().empty()) << name;
    }
}

TEST_F(ConfigTest, TheFileIsTheProgramPathWithConfAndEveryLineIsLoggedAsRead)
{
    read("# comment\r\naltscard=a.dll\r\n\r\n");
    ASSERT_EQ(g_lines.size(), 7u);
    EXPECT_EQ(g_lines[0], "read_config: reading configuration file: '\"" + program_ + ".conf\"'");
    EXPECT_EQ(g_lines[1], "read_config: log line: '\"# comment\n\"'");
    EXPECT_EQ(g_lines[2], "read_config: log line: '\"altscard=a.dll\n\"'");
    EXPECT_EQ(g_lines[6], "read_config: log line: '\"\n\"'");
}

TEST_F(ConfigTest, LinesThatHoldNoKeyWithAValueAreSkipped)
{
    AppConfig config = read("altscard=first.dll\n"
                            " altscard=x\n"
                            "altscard = x\n"
                            "ALTSCARD=x\n"
                            "#altscard=x\n"
                            ";altscard=x\n"
                            "altscard=\n"
                            "altscard=\tx\n"
                            "altscardx=x\n"
                            "exitonsleep=\n"
                            "exitonsleep=   \n");
    EXPECT_STREQ(config.altscard, "C:\\Tools\\first.dll");
    EXPECT_EQ(key_lines().size(), 3u);
}

TEST_F(ConfigTest, TheLastOccurrenceWins)
{
    AppConfig config = read("altscard=a.dll\naltscard=b.dll\ncspname=one\ncspname=two\n");
    EXPECT_STREQ(config.altscard, "C:\\Tools\\b.dll");
    EXPECT_STREQ(config.cspname, "two");
}

TEST_F(ConfigTest, ExitOnSleepIsSetByAWordThatContainsTrue)
{
    const struct {
        const char* content;
        int expected;
    } cases[] = {
        {"exitonsleep=true\n", 1},
        {"exitonsleep= \ttrue\n", 1},
        {"exitonsleep=untrue\n", 1},
        {"exitonsleep=trueish\n", 1},
        {"exitonsleep=TRUE\n", 0},
        {"exitonsleep=yes true\n", 0},
        {"exitonsleep=true\nexitonsleep=false\n", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.content).exitonsleep, c.expected) << c.content;
    }
    read("exitonsleep=no way\n");
    const std::vector<std::string> expected = {
        "read_config: exitonsleep value: '\"no\"'",
        "read_config: read exitonsleep=0",
    };
    EXPECT_EQ(key_lines(), expected);
}

TEST_F(ConfigTest, ValuesAreCutTo511AndWordsTo255)
{
    const std::string long_value(600, 'v');
    AppConfig config = read("cspname=" + long_value + "\nexitonsleep=" + std::string(300, 'w') + "true\n");
    EXPECT_EQ(std::string(config.cspname), long_value.substr(0, 511));
    EXPECT_EQ(config.exitonsleep, 0);
}

TEST_F(ConfigTest, LongLinesAreReadInPiecesOf1023)
{
    // The second piece of the first line begins with the key.
    AppConfig config = read(std::string(1023, '#') + "cspname=piece\n");
    EXPECT_STREQ(config.cspname, "piece");
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[1], "read_config: log line: '\"" + std::string(1023, '#') + "\"'");
}

TEST_F(ConfigTest, CrLfIsOneLineFeedEvenAcrossAPieceBoundary)
{
    // 1022 characters, then CR LF: text mode gives 1022 characters and LF
    // as one piece, so the next line is a line of its own.
    AppConfig config = read(std::string(1022, '#') + "\r\ncspname=next\r\n");
    EXPECT_STREQ(config.cspname, "next");
    EXPECT_EQ(g_lines[1], "read_config: log line: '\"" + std::string(1022, '#') + "\n\"'");
    // A CR without LF stays and ends a value.
    EXPECT_STREQ(read("cspname=a\rb\n").cspname, "a");
}

TEST_F(ConfigTest, CtrlZEndsTheFileAsTextModeReadsIt)
{
    AppConfig config = read("cspname=one\n\x1a\ncspname=two\n");
    EXPECT_STREQ(config.cspname, "one");
}

TEST_F(ConfigTest, EmptyFilesCommentsAndAByteOrderMarkGiveNothing)
{
    const AppConfig empty{};
    for (const char* content : {"", "# only\n; comments\n\n",
                                "\xEF\xBB\xBF"
                                "altscard=a.dll\n"}) {
        AppConfig config = read(content);
        EXPECT_EQ(std::memcmp(&config, &empty, sizeof config), 0) << content;
    }
    EXPECT_STREQ(read("\xEF\xBB\xBF"
                      "# bom\naltscard=a.dll\n")
                     .altscard,
                 "C:\\Tools\\a.dll");
}

TEST_F(ConfigTest, AFileThatBeginsWithTheUtf8MarkIsUtf8AndAnyOtherIsInTheAnsiCodePage)
{
    // The mark's line matches no key: such a file begins with a comment.
    EXPECT_STREQ(read("\xEF\xBB\xBF# pellomar\naltscard=C:\\M\xC3\xBCller\\a.dll\n").altscard,
                 "C:\\M\xC3\xBCller\\a.dll");
    // The ANSI code page: 1252 in the Wine prefix, UTF-8 on Linux.
#if defined(_WIN32)
    EXPECT_STREQ(read("altscard=C:\\M\xFCller\\a.dll\n").altscard, "C:\\M\xC3\xBCller\\a.dll");
#else
    EXPECT_STREQ(read("altscard=C:\\M\xC3\xBCller\\a.dll\n").altscard, "C:\\M\xC3\xBCller\\a.dll");
#endif
}

TEST_F(ConfigTest, AMissingFileLeavesEverythingEmpty)
{
    AppConfig config{};
    const std::vector<std::string> places = config_file_candidates(program_ + "-absent");
    for (const std::string& place : places) {
        if (std::filesystem::exists(place)) {
            GTEST_SKIP() << place << " exists on this machine";
        }
    }
    read_config_from(program_ + "-absent", kDir, config);
    EXPECT_EQ(config.altscard[0], '\0');
    ASSERT_EQ(g_lines.size(), places.size());
    EXPECT_EQ(g_lines[0], "read_config: reading configuration file: '\"" + program_ + "-absent.conf\"'");
}

#if !defined(_WIN32)
TEST_F(ConfigTest, LinuxLooksBesideTheProgramThenInTheUsersFolderThenInEtc)
{
    const std::string user_conf = (folder_ / "config" / "pellomar" / "pellomar.conf").string();
    EXPECT_EQ(config_file_candidates(program_),
              (std::vector<std::string>{program_ + ".conf", user_conf, "/etc/pellomar/pellomar.conf"}));
    // Unset, or not an absolute path: the home folder's .config.
    set_test_env("HOME", (folder_ / "home").string());
    for (const char* value : {"", "relative/config"}) {
        set_test_env("XDG_CONFIG_HOME", value);
        EXPECT_EQ(config_file_candidates(program_)[1], (folder_ / "home/.config/pellomar/pellomar.conf").string())
            << value;
    }
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(config_file_candidates(program_)[1], (folder_ / "home/.config/pellomar/pellomar.conf").string());
    set_test_env("XDG_CONFIG_HOME", (folder_ / "config").string());

    // The user's file is read when none lies beside the program; one beside
    // it comes first.
    std::filesystem::create_directories(folder_ / "config" / "pellomar");
    std::ofstream(user_conf, std::ios::binary) << "altscard=/user.so\n";
    AppConfig config{};
    read_config_from(program_, kDir, config);
    EXPECT_STREQ(config.altscard, "/user.so");
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "read_config: reading configuration file: '\"" + program_ + ".conf\"'");
    EXPECT_EQ(g_lines[1], "read_config: reading configuration file: '\"" + user_conf + "\"'");
    EXPECT_STREQ(read("altscard=/beside.so\n").altscard, "/beside.so");
}

// A file beside the program that others could change, or that would hold
// up or flood start-up, is not used: one line names it and why, and the
// user's file is read instead.
TEST_F(ConfigTest, AFileThatIsNotTheUsersOrNotSmallAndRegularIsPassedOver)
{
    const std::string beside = program_ + ".conf";
    const std::string user_conf = (folder_ / "config" / "pellomar" / "pellomar.conf").string();
    std::filesystem::create_directories(folder_ / "config" / "pellomar");
    std::ofstream(user_conf, std::ios::binary) << "altscard=/user.so\n";
    const std::filesystem::path open_folder = folder_ / "open";
    const std::filesystem::path nobodys = folder_ / "nobodys";
    const passwd* nobody = getpwnam("nobody");
    const bool can_chown = geteuid() == 0 && nobody != nullptr;
    const passwd* account = getpwuid(geteuid());
    const std::string user = account != nullptr ? account->pw_name : std::to_string(geteuid());
    const std::string nobody_uid = std::to_string(can_chown ? nobody->pw_uid : 0);
    const auto fix = [](const std::string& command, const std::filesystem::path& path) {
        return "; fix: " + command + " '" + path.string() + "'";
    };

    const auto write_beside = [&](const std::string& content) { std::ofstream(beside, std::ios::binary) << content; };
    const struct {
        const char* name;
        std::function<void()> make;
        std::string why;
        bool needs_chown;
    } cases[] = {
        {"others may write it",
         [&] {
             write_beside("altscard=/beside.so\n");
             chmod(beside.c_str(), 0666);
         },
         "group or others may write it" + fix("chmod go-w", beside), false},
        {"a group that is not the user's own may write it",
         [&] {
             write_beside("altscard=/beside.so\n");
             chown(beside.c_str(), geteuid(), nobody->pw_gid);
             chmod(beside.c_str(), 0620);
         },
         "group or others may write it" + fix("chmod go-w", beside), true},
        {"a link into a folder that others may write",
         [&] {
             std::filesystem::create_directory(open_folder);
             chmod(open_folder.c_str(), 0777);
             std::ofstream((open_folder / "x.conf").string()) << "altscard=/beside.so\n";
             std::filesystem::create_symlink(open_folder / "x.conf", beside);
         },
         "its folder '" + open_folder.string() + "' is not safe: group or others may write it" +
             fix("chmod go-w", open_folder),
         false},
        {"a FIFO", [&] { mkfifo(beside.c_str(), 0600); }, "it is not a regular file", false},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", beside); },
         "it is not a regular file", false},
        {"20 MB",
         [&] {
             write_beside("");
             std::filesystem::resize_file(beside, 20u << 20);
         },
         "it is larger than 64 KiB", false},
        {"another user's file",
         [&] {
             write_beside("altscard=/beside.so\n");
             chown(beside.c_str(), nobody->pw_uid, nobody->pw_gid);
         },
         "it belongs to another user (uid " + nobody_uid + ")" + fix("chown " + user, beside), true},
        {"another user's link to the user's file",
         [&] {
             std::ofstream((folder_ / "x.conf").string()) << "altscard=/beside.so\n";
             std::filesystem::create_symlink(folder_ / "x.conf", beside);
             lchown(beside.c_str(), nobody->pw_uid, nobody->pw_gid);
         },
         "the link '" + beside + "' on its way belongs to another user (uid " + nobody_uid + ")" +
             fix("chown -h " + user, beside),
         true},
        {"a sticky folder of another user",
         [&] {
             std::filesystem::create_directory(nobodys);
             chmod(nobodys.c_str(), 01777);
             chown(nobodys.c_str(), nobody->pw_uid, nobody->pw_gid);
             std::ofstream((nobodys / "x.conf").string()) << "altscard=/beside.so\n";
             std::filesystem::create_symlink(nobodys / "x.conf", beside);
         },
         "its folder '" + nobodys.string() + "' is not safe: it belongs to another user (uid " + nobody_uid + ")" +
             fix("chown " + user, nobodys),
         true},
    };
    for (const auto& c : cases) {
        if (c.needs_chown && !can_chown) {
            continue;  // chown needs root and the nobody account
        }
        std::filesystem::remove(beside);
        std::filesystem::remove_all(open_folder);
        std::filesystem::remove_all(nobodys);
        c.make();
        AppConfig config{};
        read_config_from(program_, kDir, config);
        EXPECT_STREQ(config.altscard, "/user.so") << c.name;
        EXPECT_EQ(config_console_lines(),
                  (std::vector<std::string>{"read_config: configuration file '" + beside + "' not used: " + c.why,
                                            "read_config: configuration file '" + user_conf + "' read"}))
            << c.name;
    }
}

TEST_F(ConfigTest, LinuxReadsTheUsersKeyFileFirst)
{
    const std::filesystem::path users = folder_ / "config" / "pellomar" / "pellomar.logkeys";
    EXPECT_EQ(key_file_to_read("/etc/pellomar/pellomar.conf"), "/etc/pellomar/pellomar.logkeys");
    std::filesystem::create_directories(users.parent_path());
    // A folder at the name too: it is refused as the key file, not passed over.
    for (bool folder : {false, true}) {
        if (folder) {
            std::filesystem::remove(users);
            std::filesystem::create_directory(users);
        } else {
            std::ofstream(users) << "keys";
        }
        EXPECT_EQ(key_file_to_read("/etc/pellomar/pellomar.conf"), users.string());
        EXPECT_EQ(key_file_to_read(program_ + ".conf"), users.string());
    }
}
#endif

// 64 KiB are read, one byte more is not used, with its line.
TEST_F(ConfigTest, AFileOver64KiBIsNotUsed)
{
    const std::string content = "altscard=/beside.so\n" + std::string(kConfigFileMax - 20, '\n');
    ASSERT_EQ(content.size(), kConfigFileMax);
    EXPECT_STREQ(read(content).altscard, "/beside.so");
    EXPECT_STREQ(read(content + "\n").altscard, "");
    ASSERT_FALSE(config_console_lines().empty());
    EXPECT_EQ(config_console_lines()[0],
              "read_config: configuration file '" + program_ + ".conf' not used: it is larger than 64 KiB");
}

// Both systems name the file read, or the places looked at.
TEST_F(ConfigTest, TheConsoleNamesTheFileReadOrWhereItLooked)
{
    read("altscard=/beside.so\n");
    EXPECT_EQ(config_console_lines(),
              std::vector<std::string>{"read_config: configuration file '" + program_ + ".conf' read"});
    std::filesystem::remove(program_ + ".conf");
    AppConfig config{};
    read_config_from(program_, kDir, config);
    ASSERT_EQ(config_console_lines().size(), 1u);
    EXPECT_TRUE(config_console_lines()[0].starts_with("read_config: no configuration file found; looked at '" +
                                                      program_ + ".conf' ("))
        << config_console_lines()[0];
}

TEST(KeyFile, LiesBesideTheConfigurationFile)
{
    EXPECT_EQ(key_file_for("C:\\Tools\\pellomar.exe.conf"), "C:\\Tools\\pellomar.exe.logkeys");
    EXPECT_EQ(key_file_for("/etc/pellomar/pellomar.conf"), "/etc/pellomar/pellomar.logkeys");
    EXPECT_EQ(key_file_for("/x/other"), "/x/other.logkeys");
}

TEST_F(ConfigTest, EnvironmentReferencesInPathsAreExpanded)
{
    set_test_env("PM_CONFIG_TEST_ROOT", "C:\\Root");
    AppConfig config = read("altscard=%PM_CONFIG_TEST_ROOT%\\x.dll\n"
                            "tclib=%PM_CONFIG_TEST_UNSET%\\t.dll\n"
                            "tcservercmd=%PM_CONFIG_TEST_ROOT%\\srv.exe\n");
    EXPECT_STREQ(config.altscard, "C:\\Root\\x.dll");
    EXPECT_STREQ(config.tclib, "C:\\Tools\\%PM_CONFIG_TEST_UNSET%\\t.dll");
    EXPECT_STREQ(config.tcservercmd, "%PM_CONFIG_TEST_ROOT%\\srv.exe");
    EXPECT_EQ(g_lines[3], "read_config: ALTSCARD PATH after expand='\"C:\\Root\\x.dll\"'");
}

TEST_F(ConfigTest, PathsThatDoNotFitAreLeftEmptyWithALine)
{
    set_test_env("PM_CONFIG_TEST_LONG", std::string(600, 'L'));
    AppConfig config = read("altscard=C:\\a.dll\naltscard=C:\\%PM_CONFIG_TEST_LONG%%PM_CONFIG_TEST_LONG%\n");
    EXPECT_EQ(config.altscard[0], '\0');
    EXPECT_EQ(key_lines().back(), "read_config: ALTSCARD PATH expands to more than 1023 characters: left empty");

    const std::string long_dir = "C:\\" + std::string(600, 'd') + "\\";
    config = read("tclib=" + std::string(500, 't') + "\n", long_dir.c_str());
    EXPECT_EQ(config.tclib[0], '\0');
    EXPECT_EQ(key_lines().back(), "read_config: TC LIB PATH full path has more than 1023 characters: left empty");

    // 1023 characters fit.
    const std::string dir_512 = "C:\\" + std::string(508, 'd') + "\\";
    config = read("vreaderpath=" + std::string(511, 'v') + "\n", dir_512.c_str());
    EXPECT_EQ(std::string(config.vreaderpath), dir_512 + std::string(511, 'v'));
}

TEST_F(ConfigTest, AProgramPathOver511CharactersReadsNoFile)
{
    AppConfig config{};
    read_config_from(std::string(512, 'p'), kDir, config);
    read_config_from("", kDir, config);
    EXPECT_EQ(config.altscard[0], '\0');
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0],
              "read_config: program path empty or longer than 511 characters: '\"" + std::string(512, 'p') + "\"'");
}

TEST(ModuleDir, IsTheFolderWithItsSeparator)
{
    const struct {
        std::string path;
        const char* expected;
    } cases[] = {
        {"C:\\Tools\\pellomar.exe", "C:\\Tools\\"},
        {"/opt/pm/pellomar", "/opt/pm/"},
        {"C:/mixed\\dir/pellomar.exe", "C:/mixed\\dir/"},
        {"\\pellomar.exe", ""},  // the first character is not looked at
        {"pellomar.exe", ""},
        {"", ""},
        {"C:\\" + std::string(1020, 'x'), "C:\\"},
        {"C:\\" + std::string(1021, 'x'), ""},  // does not fit in 1023 characters
    };
    for (const auto& c : cases) {
        char dir[kConfigFieldSize];
        module_dir_from(c.path, dir);
        EXPECT_STREQ(dir, c.expected) << c.path;
    }
}

}  // namespace
