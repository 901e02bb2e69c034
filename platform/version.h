// File versions and the operating-system version record.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Fills major, minor, build, revision of the file's version (zeros when the
// file has none). Returns false when the file does not exist.
bool file_version(const std::string& path, std::uint16_t version[4]);

struct OsVersion {
    std::uint32_t major = 0, minor = 0, build = 0, platform_id = 0;
    std::string service_pack;
};

// The operating system's version record; false when it cannot be read.
bool os_version(OsVersion& out);

}  // namespace platform
