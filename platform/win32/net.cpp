#include "platform/net.h"

#include <winsock2.h>

namespace platform {

bool net_startup(int* error)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        *error = WSAGetLastError();
        return false;
    }
    return true;
}

void net_cleanup()
{
    WSACleanup();
}

}  // namespace platform
