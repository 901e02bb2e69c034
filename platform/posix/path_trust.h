// Whether a file or a folder is decided by its user alone: who owns it and
// who else may change it (for code that is POSIX only).
#pragma once

#include <string>

namespace platform {

// Why someone besides the user and root could change the file at path: it
// is not a regular file, it belongs to another user, group or others may
// write it, or a folder above it up to "/" (the path as written, and where
// a link leads) belongs to another user or may be written by group or
// others; a folder of root with the sticky bit (as /tmp) is fine, as there
// only a file's owner may replace it. Empty when nobody else can; a path
// that cannot be looked at gives the system's reason.
std::string file_others_can_change(const std::string& path);

// Why the folder at path is not the user's own: not a folder, owned by
// another user (root's own for root), or others may write it (its group
// may: a user's folders usually belong to a group of that user alone).
// Empty when it is the user's or when it does not exist.
std::string folder_not_own(const std::string& path);

}  // namespace platform
