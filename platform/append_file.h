// A file that processes append to one at a time: opened for reading and
// appending without following a symbolic link, created with access for its
// owner only, and locked exclusively for as long as it is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class AppendOpen {
    opened,
    absent,    // the folder is missing
    busy,      // the file is there but cannot be opened or locked now (held by another program, no access)
    not_ours,  // a symbolic link, not a regular file, or owned by another user
    failed,    // any other error (no space, input/output)
};

class LockedAppendFile {
public:
    LockedAppendFile() = default;
    ~LockedAppendFile();
    LockedAppendFile(const LockedAppendFile&) = delete;
    LockedAppendFile& operator=(const LockedAppendFile&) = delete;

    // Opens the file at path, creating it when it is missing, and waits for
    // the exclusive lock on it for lock_wait_ms, longer while the file grows
    // (append_file_wait.h); busy when another holder keeps it that long.
    // Anything but opened leaves the object closed.
    AppendOpen open(const std::string& path, unsigned lock_wait_ms);

    // The length of the open file; -1 on failure.
    std::int64_t size();

    // Reads count bytes at offset; false unless all of them were read.
    bool read_at(std::int64_t offset, void* bytes, std::size_t count);

    // Cuts the file to size bytes.
    bool truncate(std::int64_t size);

    // Appends the bytes with one write; false unless all of them were written.
    bool append(const void* bytes, std::size_t count);

private:
    std::intptr_t handle_ = -1;  // the descriptor or handle; -1: closed
};

// Whether users other than the file's owner may read it (group or others).
bool others_may_read(const std::string& path);

}  // namespace platform
