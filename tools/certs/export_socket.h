// The address at which a pellomar exports the connected token to the user's
// applications (Linux: $XDG_RUNTIME_DIR/p11-kit/pkcs11); a run that died
// leaves its socket behind.
#pragma once

#include <cstdio>

enum class SocketCleaning { none, removed, failed };

// Removes a socket of this user at the address that refuses connections,
// with a line on out; a live one, or anything else there, stays.
SocketCleaning remove_stale_export_socket(std::FILE* out);
