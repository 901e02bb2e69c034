// The POSIX part of platform/version.h:
// file versions and the operating-system version record.
#include "platform/version.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace platform {
namespace {

// Our Linux binaries carry their version as four 16-bit numbers (major,
// minor, build, revision) in a section of this name; cmake/Version.cmake
// puts it there.
constexpr char kVersionSection[] = "pellomar_version";

template <class T>
bool read_at(std::ifstream& file, std::uint64_t offset, T& out)
{
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(&out), sizeof out);
    return file.good();
}

// Looks the version section up in the section headers of a 64-bit
// little-endian ELF file; false when the file is no such file or lacks it.
bool read_version_section(const std::string& path, std::uint16_t version[4])
{
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header;
    if (!read_at(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) {
        return false;
    }
    Elf64_Shdr names;
    if (!read_at(file, header.e_shoff + std::uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr), names)) {
        return false;
    }
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        char name[sizeof kVersionSection];
        if (!read_at(file, header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), section)) {
            return false;
        }
        if (section.sh_type != SHT_PROGBITS || section.sh_size != 4 * sizeof(std::uint16_t) ||
            section.sh_name >= names.sh_size) {
            continue;
        }
        if (!read_at(file, names.sh_offset + section.sh_name, name) ||
            std::memcmp(name, kVersionSection, sizeof name) != 0) {
            file.clear();
            continue;
        }
        std::uint16_t numbers[4];
        if (!read_at(file, section.sh_offset, numbers)) {
            return false;
        }
        std::copy(numbers, numbers + 4, version);
        return true;
    }
    return false;
}

}  // namespace

bool file_version(const std::string& path, std::uint16_t version[4])
{
    std::fill(version, version + 4, std::uint16_t{0});
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    read_version_section(path, version);
    return true;
}

// The kernel's release numbers (6.1.0-18-amd64 gives 6, 1, 0) stand for the
// version, and the system's name with its build text for the service pack.
bool os_version(OsVersion& out)
{
    utsname names;
    if (uname(&names) != 0) {
        return false;
    }
    unsigned major = 0, minor = 0, build = 0;
    std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
    out.major = major;
    out.minor = minor;
    out.build = build;
    out.platform_id = 0;
    out.service_pack = std::string(names.sysname) + " " + names.version;
    return true;
}

}  // namespace platform
