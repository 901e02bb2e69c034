// The token library named by `tclib`.
#pragma once

#include "platform/library.h"

struct TcLib {
    void* tc_interface;        // what C_GetTInterface wrote; null on failure
    platform::Library module;  // the loaded library, or empty; never unloaded
};

// Loads the library and calls its C_GetTInterface once with the address of
// a slot that starts out null.
TcLib load_tc_lib(const char* path);
