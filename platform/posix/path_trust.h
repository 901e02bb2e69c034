// Whether a file or a folder is decided by its user alone: who owns it and
// who else may change it (for code that is POSIX only).
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

namespace platform {

// A file or folder passes when it belongs to the user or root and neither
// group nor others may write it; its group may where the group is the
// user's private one (named as the user, no other members: a umask of 002
// leaves such files). A folder of root with the sticky bit (as /tmp) passes
// above a file, as there only a file's owner may replace it.
//
// The walk to a path goes from "/" one name at a time on descriptors, each
// folder on the way passing; a link is followed only when the link itself
// belongs to the user or root (its folder passed already). A relative path
// starts at the current folder, whose folders are walked as well. Nothing
// can be swapped between the check and the use: the caller gets the
// descriptor that was checked.

enum class Opening {
    read,     // a regular file opened for reading, without waiting (a FIFO is refused unread)
    program,  // a regular file opened with O_PATH, to be run or loaded
};

struct CheckedFile {
    UniqueFd fd;               // the file that passed; invalid otherwise
    std::string refusal;       // why the file is not used, with the chmod or chown that fixes it
    bool not_regular = false;  // refused for not being a regular file (a FIFO, a device, a folder)
    int error = 0;             // errno when the file or a folder on its way cannot be opened (ENOENT: missing)
};

// Opens the file at path after the walk, when it and every folder on its
// way pass. A file that is not a regular one is refused ("it is not a
// regular file").
CheckedFile open_checked_file(const std::string& path, Opening how);

// Why the folder at path is not safe for files that only the user may
// change (its logs): it or a folder above it does not pass, or it is a
// sticky folder that others may write, or not a folder. Empty when it
// passes or does not exist.
std::string folder_not_safe(const std::string& path);

}  // namespace platform
