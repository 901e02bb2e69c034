// The name of the log file; its folder comes from the system's half
// (log_file_name_posix.cpp, log_file_name_win32.cpp).
#include <cstdio>

#include "log/log_file_internal.h"

namespace {

constexpr std::size_t kMaxDrive = 31;
constexpr std::size_t kMaxName = 259;

// The file name without its folder: the folder part ends at the last '\\' or
// '/' from the last character down to the second one; "pcscd" when nothing
// is left.
std::string base_name(const std::string& path)
{
    std::size_t start = 0;
    for (std::size_t i = path.size(); i-- > 1;) {
        if (path[i] == '\\' || path[i] == '/') {
            start = i + 1;
            break;
        }
    }
    std::string base = path.substr(start);
    return base.empty() ? "pcscd" : base;
}

}  // namespace

bool log_folder_on_drive(const std::string& drive, std::string& folder, std::string& problem)
{
    if (drive.size() > kMaxDrive) {
        problem = "SystemDrive is longer than 31 characters";
        return false;
    }
    folder = drive + kLogPathSeparator + "sc-log";
    return true;
}

bool log_file_name(const LogFileNameParts& parts, std::string& name, std::string& problem)
{
    std::string folder;
    if (!log_folder(parts.system_drive, folder, problem)) {
        return false;
    }
    const std::string base = base_name(parts.module_path);
    char buffer[kMaxName + 2];
    const int length = std::snprintf(buffer, sizeof buffer, "%s%c%s.%02d_%02d-%02d_%02d_%02d.pid%08X.log.bin",
                                     folder.c_str(), kLogPathSeparator, base.c_str(), parts.month, parts.day,
                                     parts.hour, parts.minute, parts.second, static_cast<unsigned>(parts.process_id));
    if (length < 0 || static_cast<std::size_t>(length) > kMaxName) {
        problem = "the log file name would be longer than 259 characters";
        return false;
    }
    name = buffer;
    return true;
}
