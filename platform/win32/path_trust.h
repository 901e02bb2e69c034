// Whether a folder is decided by the administrators alone: who else may put
// or change files in it (for code that is Windows only).
#pragma once

#include <string>

namespace platform {

// The well-known groups (Everyone, Users, Authenticated Users) to which the
// folder's access list gives the right to put or change files in it, as a
// list of names ("Everyone, Users"); empty when it gives none of them that
// right or cannot be read.
std::string folder_writable_by_all(const std::string& folder);

}  // namespace platform
