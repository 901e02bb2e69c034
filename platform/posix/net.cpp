#include "platform/net.h"

namespace platform {

// Sockets need no start-up here.
bool net_startup(int*)
{
    return true;
}

void net_cleanup() {}

}  // namespace platform
