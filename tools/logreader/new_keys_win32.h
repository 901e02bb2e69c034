// The access list of a new key file on Windows.
#pragma once

#include "platform/win32/unique_handle.h"

// A security descriptor whose protected DACL (nothing inherited from the
// folder) gives full access to the current user and the administrators, and
// none to anyone else. Null on failure, with GetLastError saying why.
UniqueLocal private_file_descriptor();
