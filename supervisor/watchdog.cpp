// The watchdog of the smart-card server: restarts it when it has ended
// and no PC/SC context can be had.
#include "supervisor/watchdog.h"

#include <string>

#include "devicewatch/card.h"
#include "log/log.h"
#include "supervisor/config.h"
#include "supervisor/server_pids.h"
#include "supervisor/servers.h"
#include "supervisor/token_export.h"

namespace {

// While no context can be had, every pass starts one more smart-card server
// and the earlier ones stay; at this many live servers (the token server
// counted) a pass starts none until one of them has ended.
constexpr int kLiveServerLimit = 4;

}  // namespace

void check_altscard_server_alive()
{
    collect_ended_servers();
    if (get_valid_context() == 0) {
        if (s_context_refused) {
            return;  // the service answers and refuses this session: a new server would be refused the same
        }
        log_printf(3, "check_altscard_server_alive(): detected invalid context. ALTSCARD server dead?");
        if (g_altscard_server_pid != 0) {
            log_printf(3, "check_altscard_server_alive(): checking g_altscard_server_pid=%d...",
                       static_cast<int>(g_altscard_server_pid));
            g_altscard_server_pid = 0;
        }
    } else if (g_altscard_server_pid != 0) {
        return;
    }

    if (g_config.altscardservercmd[0] == '\0') {
        return;  // the system's service: nothing of ours to (re)open
    }
    const int live = live_server_count();
    if (live >= kLiveServerLimit) {
        log_printf(3, "check_altscard_server_alive(): %d servers still running: not (re)opening ALTSCARD SERVER", live);
        return;
    }
    log_printf(3, "check_altscard_server_alive():(re)opening ALTSCARD SERVER: %s", g_config.altscardservercmd);
    g_altscard_server_pid = launch_server(g_config.altscardservercmd);
    if (g_altscard_server_pid == 0) {
        log_printf(3, "check_altscard_server_alive(): ERROR: opening ALT SCARD SERVER: %s", g_config.altscardservercmd);
        const std::string why = launch_error_text();
        if (!why.empty()) {
            log_printf(3, "launch_server: %s", why.c_str());
        }
        return;
    }
    token_export_restart();
}
