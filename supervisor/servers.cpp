// The process ids of the two servers; the launch itself is platform code
// (servers_win32.cpp, servers_posix.cpp).
#include "supervisor/servers.h"

std::uint32_t g_altscard_server_pid = 0;
std::uint32_t g_tc_server_pid = 0;
