// Reading a small file of settings (the configuration, a key file) whole,
// without waiting for a writer: a FIFO, a device or a folder at the path is
// refused unread.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class SmallFileRead {
    read,
    cannot_open,  // missing, no access
    not_regular,  // a FIFO, a device, a folder
    too_long,     // longer than the limit
    failed,       // a read error
    refused,      // Linux: others than the user and root could change it (path_trust.h)
};

// Whose file is read.
enum class FileOwners {
    user_and_root,  // a file that steers pellomar (Linux: the walk of path_trust.h checks it)
    anyone,         // a tool's reading of a file that it is given
};

// Reads the regular file at path into bytes, when it holds at most max_bytes.
// For user_and_root on Linux the file is read from the descriptor that the
// walk of path_trust.h opened and checked; refused gives its reason in
// refusal.
SmallFileRead read_small_file(const std::string& path, std::size_t max_bytes, FileOwners owners, std::string& bytes,
                              std::string& refusal);

}  // namespace platform
