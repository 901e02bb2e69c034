// The process ids of the two servers that start-up launched.
#include "supervisor/server_pids.h"

std::uint32_t g_altscard_server_pid = 0;
std::uint32_t g_tc_server_pid = 0;
