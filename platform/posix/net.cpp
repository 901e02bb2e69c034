// The POSIX part of platform/net.h: start and clean-up of the socket layer.
#include "platform/net.h"

namespace platform {

// Sockets need no start-up here.
bool net_startup(int*)
{
    return true;
}

void net_cleanup() {}

}  // namespace platform
