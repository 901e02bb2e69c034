// Start and clean-up of the socket layer (Winsock on Windows).
#pragma once

namespace platform {

// Starts the socket layer, version 2.2; false with the error code on failure.
bool net_startup(int* error);

void net_cleanup();

}  // namespace platform
