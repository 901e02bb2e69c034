// The process ids of the two servers that start-up launched; 0 for none.
#pragma once

#include <cstdint>

extern std::uint32_t g_altscard_server_pid;
extern std::uint32_t g_tc_server_pid;
