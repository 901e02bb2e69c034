// The watchdog of the smart-card server.
#pragma once

// Restarts the smart-card server when no PC/SC context can be had; called by
// the main loop after every state step.
void check_altscard_server_alive();
