#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devicewatch/card.h"
#include "supervisor/config.h"
#include "supervisor/server_pids.h"
#include "supervisor/servers.h"
#include "supervisor/watchdog.h"
#include "testsupport/recording_log.h"

AppConfig g_config;
bool s_context_refused = false;

namespace {

ScardContext g_context;
int g_live;
int g_collected;  // passes that let go of the ended servers
std::uint32_t g_next_pid;
std::vector<std::string> g_launched;
int g_export_restarts;

}  // namespace

void token_export_restart()
{
    ++g_export_restarts;
}

ScardContext get_valid_context()
{
    return g_context;
}
int live_server_count()
{
    return g_live;
}

void collect_ended_servers()
{
    ++g_collected;
}

std::uint32_t launch_server(const char* command)
{
    g_launched.push_back(command);
    return g_next_pid;
}

std::string launch_error_text()
{
    return g_next_pid == 0 ? "the system's reason" : "";
}

namespace {

// The recorded log as "<level> <text>" lines.
std::vector<std::string> logged()
{
    std::vector<std::string> lines;
    for (const LoggedLine& line : logged_lines()) {
        lines.push_back(std::to_string(line.level) + " " + line.text);
    }
    return lines;
}

const char kCmd[] = "srv -p 1";
const std::string kInvalid = "3 check_altscard_server_alive(): detected invalid context. ALTSCARD server dead?";
const std::string kReopen = "3 check_altscard_server_alive():(re)opening ALTSCARD SERVER: srv -p 1";
const std::string kFailed = "3 check_altscard_server_alive(): ERROR: opening ALT SCARD SERVER: srv -p 1";
const std::string kWhy = "3 launch_server: the system's reason";

struct Case {
    const char* name;
    ScardContext context;
    std::uint32_t pid_before;
    int live;
    std::uint32_t launch_gives;
    std::uint32_t pid_after;
    std::vector<std::string> lines;
    bool refused = false;  // the service answered the establish with SCARD_W_SECURITY_VIOLATION
};

TEST(CheckAltscardServerAlive, RestartsTheServerOnTheContextAlone)
{
    const Case cases[] = {
        {"context and a known server: nothing", 7, 40, 1, 99, 40, {}},
        {"context lost: the old id is logged and replaced",
         0,
         40,
         1,
         41,
         41,
         {kInvalid, "3 check_altscard_server_alive(): checking g_altscard_server_pid=40...", kReopen}},
        {"context lost, no server known", 0, 0, 0, 41, 41, {kInvalid, kReopen}},
        {"context but an earlier restart failed", 7, 0, 0, 41, 41, {kReopen}},
        {"restart fails: the id stays 0",
         0,
         40,
         0,
         0,
         0,
         {kInvalid, "3 check_altscard_server_alive(): checking g_altscard_server_pid=40...", kReopen, kFailed, kWhy}},
        {"below the bound: a server still runs, one more starts", 0, 0, 3, 42, 42, {kInvalid, kReopen}},
        {"at the bound: no launch",
         0,
         40,
         4,
         42,
         0,
         {kInvalid, "3 check_altscard_server_alive(): checking g_altscard_server_pid=40...",
          "3 check_altscard_server_alive(): 4 servers still running: not (re)opening ALTSCARD SERVER"}},
        {"context refused: the server answers, so it stays and none starts", 0, 40, 1, 41, 40, {}, true},
    };
    std::snprintf(g_config.altscardservercmd, sizeof g_config.altscardservercmd, "%s", kCmd);
    for (const Case& c : cases) {
        clear_logged_lines();
        g_launched.clear();
        g_context = c.context;
        s_context_refused = c.refused;
        g_altscard_server_pid = c.pid_before;
        g_live = c.live;
        g_next_pid = c.launch_gives;
        g_collected = 0;
        g_export_restarts = 0;
        check_altscard_server_alive();
        EXPECT_EQ(g_collected, 1) << c.name << ": every pass lets go of the ended servers";
        EXPECT_EQ(g_altscard_server_pid, c.pid_after) << c.name;
        EXPECT_EQ(logged(), c.lines) << c.name;
        const bool reopened = !c.lines.empty() && (c.lines.back() == kReopen || c.lines.back() == kWhy);
        EXPECT_EQ(g_launched, reopened ? std::vector<std::string>{kCmd} : std::vector<std::string>{}) << c.name;
        EXPECT_EQ(g_export_restarts, reopened && c.launch_gives != 0 ? 1 : 0)
            << c.name << ": the token export starts again with a new server only";
    }
}

}  // namespace
