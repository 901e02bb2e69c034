// Windows' part of the export socket's clean-up: pellomar exports no token
// on Windows, so there is none.
#include "tools/certs/export_socket.h"

SocketCleaning remove_stale_export_socket(std::FILE*)
{
    return SocketCleaning::none;
}
