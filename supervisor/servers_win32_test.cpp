// The job object seen from outside: the helper program plays pellomar.
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "supervisor/servers_win32.h"
#include "testsupport/processes.h"

namespace {

// The helper program running with its standard output on a pipe.
class Helper {
public:
    explicit Helper(const std::string& mode)
    {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE write_end = nullptr;
        if (!CreatePipe(&output_, &write_end, &inheritable, 0)) {
            return;
        }
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        // The helper's own command line, from the sleeper's: "<helper>" sleep.
        std::string command = sleeper_command();
        command.replace(command.rfind(" sleep"), std::string::npos, " " + mode);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write_end;
        PROCESS_INFORMATION created{};
        if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &created)) {
            CloseHandle(created.hThread);
            process_ = created.hProcess;
        }
        CloseHandle(write_end);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper()
    {
        if (process_ != nullptr) {
            TerminateProcess(process_, 1);
            CloseHandle(process_);
        }
        if (output_ != nullptr) {
            CloseHandle(output_);
        }
    }

    HANDLE process() const { return process_; }

    // Reads the output until every writer has closed the pipe; false when
    // that does not happen within timeout_ms.
    bool read_to_end(int timeout_ms, std::string* text)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            DWORD available = 0;
            if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) {
                return GetLastError() == ERROR_BROKEN_PIPE;
            }
            if (available == 0) {
                Sleep(10);
                continue;
            }
            std::string chunk(available, '\0');
            DWORD got = 0;
            if (ReadFile(output_, chunk.data(), available, &got, nullptr)) {
                text->append(chunk, 0, got);
            }
        }
        return false;
    }

    // The process ids written one per line, and any other line.
    static void parse(const std::string& text, std::vector<std::uint32_t>* ids, std::vector<std::string>* others)
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                ids->push_back(static_cast<std::uint32_t>(std::stoul(line)));
            } else {
                others->push_back(line);
            }
        }
    }

private:
    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
};

}  // namespace

TEST(CloseJobWin32, EndsEveryServerAndPellomarWithStatusZero)
{
    Helper helper("close-job");
    ASSERT_NE(helper.process(), nullptr);
    std::string text;
    ASSERT_TRUE(helper.read_to_end(10000, &text));
    ASSERT_EQ(WaitForSingleObject(helper.process(), 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(helper.process(), &code);
    EXPECT_EQ(code, 0u);

    std::vector<std::uint32_t> servers;
    std::vector<std::string> others;
    Helper::parse(text, &servers, &others);
    EXPECT_EQ(others, std::vector<std::string>{}) << "close_job came back, or the helper wrote something else";
    ASSERT_EQ(servers.size(), 2u) << text;
    for (std::uint32_t server : servers) {
        EXPECT_NE(server, 0u);
        EXPECT_TRUE(process_ended(server, 5000)) << server;
    }
}

TEST(LaunchServerWin32, ServersGetNoneOfOurHandlesAndEndWithPellomar)
{
    Helper helper("launch");
    ASSERT_NE(helper.process(), nullptr);
    // The helper closes its standard output while its server runs: the pipe
    // ends only if the server did not inherit it.
    std::string text;
    ASSERT_TRUE(helper.read_to_end(10000, &text)) << "the server holds the helper's standard output";
    std::vector<std::uint32_t> servers;
    std::vector<std::string> others;
    Helper::parse(text, &servers, &others);
    ASSERT_EQ(servers.size(), 1u) << text;
    ASSERT_NE(servers[0], 0u);
    EXPECT_FALSE(process_ended(servers[0], 0));

    // An abrupt end of pellomar closes the job, and the job ends the server.
    TerminateProcess(helper.process(), 1);
    EXPECT_TRUE(process_ended(servers[0], 5000));
}

TEST(LaunchServerWin32, ServersInheritNoHandleBeyondTheNullDevice)
{
    Helper helper("launch-with-pipe");
    ASSERT_NE(helper.process(), nullptr);
    std::string text;
    ASSERT_TRUE(helper.read_to_end(20000, &text));
    std::vector<std::uint32_t> servers;
    std::vector<std::string> others;
    Helper::parse(text, &servers, &others);
    ASSERT_EQ(servers.size(), 1u) << text;
    ASSERT_NE(servers[0], 0u);
    EXPECT_EQ(others, std::vector<std::string>{"pipe broken"}) << "the server holds an inheritable handle of pellomar";
    EXPECT_FALSE(process_ended(servers[0], 0)) << "the pipe broke only because the server had ended";
}

// A program that is not a full path is looked for in pellomar's folder only;
// one that depends on a current drive or folder is not started at all.
TEST(ProgramFile, AFullPathAsWrittenAnyOtherInPellomarsFolder)
{
    const std::string dir = "C:\\pm\\";
    const struct {
        const char* command;
        const char* file;
        bool blank_hint;
    } cases[] = {
        {"scserver.exe", "C:\\pm\\scserver.exe", false},
        {"scserver.exe -f", "C:\\pm\\scserver.exe", true},
        {"bin\\scserver.exe", "C:\\pm\\bin\\scserver.exe", false},
        {"\"server dir\\s.exe\" -f", "C:\\pm\\server dir\\s.exe", false},
        {"D:\\srv\\s.exe", "D:\\srv\\s.exe", false},
        {"\"C:\\Program Files\\s.exe\" -f", "C:\\Program Files\\s.exe", false},
        {"C:\\Program Files\\s.exe -f", "C:\\Program", true},
        {"\\\\host\\share\\s.exe", "\\\\host\\share\\s.exe", false},
        {"\\s.exe", "", false},
        {"D:s.exe", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program_file(program_of(c.command), dir), c.file) << c.command;
        EXPECT_EQ(unquoted_with_blank(c.command), c.blank_hint) << c.command;
    }
}
