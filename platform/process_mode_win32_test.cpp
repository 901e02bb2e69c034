#include "platform/process_mode.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kChildVariable[] = "PM_ERROR_MODE_CHILD";
constexpr UINT kQuietModes = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;

}  // namespace

TEST(FailWithoutDialogs, SetsTheQuietErrorModesAndChildrenInheritThem)
{
    SetErrorMode(0);
    platform::fail_without_dialogs();
    EXPECT_EQ(GetErrorMode() & kQuietModes, kQuietModes);

    // A child started without CREATE_DEFAULT_ERROR_MODE: this test program,
    // running the test below.
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string command = "\"" + std::string(path, length) + "\" --gtest_filter=ErrorModeOfThisProcess.*";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    SetEnvironmentVariableA(kChildVariable, "1");
    const BOOL started =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &created);
    SetEnvironmentVariableA(kChildVariable, nullptr);
    ASSERT_TRUE(started);
    CloseHandle(created.hThread);
    ASSERT_EQ(WaitForSingleObject(created.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(created.hProcess, &code);
    CloseHandle(created.hProcess);
    EXPECT_EQ(code, 0u) << "the child did not inherit the quiet error modes";
}

// The child of the test above; skipped when run on its own.
TEST(ErrorModeOfThisProcess, IsQuiet)
{
    if (GetEnvironmentVariableA(kChildVariable, nullptr, 0) == 0) {
        GTEST_SKIP() << "runs as the child of FailWithoutDialogs";
    }
    EXPECT_EQ(GetErrorMode() & kQuietModes, kQuietModes);
}
