// The Windows part of platform/net.h: start and clean-up of the socket layer.
#include "platform/net.h"

#include <winsock2.h>

namespace platform {

bool net_startup(int* error)
{
    WSADATA data;
    // The start-up call gives its error as its result; the last-error value
    // is not set for it.
    const int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
        *error = result;
        return false;
    }
    return true;
}

void net_cleanup()
{
    WSACleanup();
}

}  // namespace platform
