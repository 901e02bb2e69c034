// Faults of the log file that need the system to inject them: another
// program holding the file without shared access.
#include <gtest/gtest.h>

#include <vector>
#include <windows.h>
#include <aclapi.h>

#include "log/log.h"
#include "log/log_file_setup.h"
#include "testsupport/log_fixtures.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Wine keeps a file's security descriptor only where the file system has
// extended attributes, and answers one made from the Unix mode otherwise.
bool under_wine()
{
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

constexpr char kWineSecurity[] =
    "only real Windows keeps the access list and the owner given to a file (Wine makes them from the Unix mode)";

std::vector<BYTE> token_user()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    return user;
}

// A new file lets its user alone in, whatever the folder passes on.
TEST(LogFileWin32, ANewFileIsTheUsersAlone)
{
    if (under_wine()) {
        GTEST_SKIP() << kWineSecurity;
    }
    TempDir dir;
    const std::string path = dir.file("new.log.bin");
    log_file_setup(path, kTestKeys);
    log_file_line("one");
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor));
    ASSERT_NE(nullptr, dacl);
    EXPECT_EQ(1, dacl->AceCount);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const std::vector<BYTE> user = token_user();
    EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                         reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));
    LocalFree(descriptor);
    EXPECT_TRUE(log_text(path).ends_with("] one\n"));
}

// A file of another owner at the name is not written, and file logging goes
// off with a console line.
TEST(LogFileWin32, AFileOfAnotherOwnerIsNotWritten)
{
    if (under_wine()) {
        GTEST_SKIP() << kWineSecurity;
    }
    TempDir dir;
    const std::string path = dir.file("planted.log.bin");
    write_file(path, "");
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    const DWORD set = SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            everyone, nullptr, nullptr, nullptr);
    FreeSid(everyone);
    if (set != ERROR_SUCCESS) {
        GTEST_SKIP() << "giving a file another owner needs the restore privilege (error " << set << ")";
    }
    log_file_setup(path, kTestKeys);
    g_log_to_console = 1;
    CaptureStderr();
    log_file_line("one");
    log_file_line("two");
    const std::string console = GetCapturedStderr();
    g_log_to_console = 0;
    EXPECT_EQ("log_file_open: file logging is off: '" + path +
                  "' is a symbolic link or not a regular file of this user\n",
              console);
    EXPECT_EQ("", read_file(path));
}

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
