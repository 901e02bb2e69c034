// The name of the log file.
#include <cstdio>

#include "log/log_file_internal.h"
#include "platform/path_trust.h"
#include "platform/paths.h"

namespace {

#if defined(_WIN32)
constexpr const char* kDefaultDrive = "c:";
constexpr char kSeparator = '\\';
#else
constexpr const char* kDefaultDrive = "";  // not used: Linux has its own folders then
constexpr char kSeparator = '/';
#endif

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

bool log_folder_name(const std::optional<std::string>& system_drive, std::string& folder, std::string& problem)
{
#if !defined(_WIN32)
    // Without a system drive, where Linux keeps logs: the system's folder
    // for root, the user's state folder for everyone else.
    if (!system_drive || system_drive->empty()) {
        folder = platform::is_superuser() ? "/var/log/pellomar"
                                          : platform::xdg_user_dir("XDG_STATE_HOME", ".local/state") + "/pellomar/log";
        return true;
    }
#endif
    const std::string drive = system_drive.value_or(kDefaultDrive);
    if (drive.size() > kMaxDrive) {
        problem = "SystemDrive is longer than 31 characters";
        return false;
    }
    folder = drive + kSeparator + "sc-log";
    return true;
}

bool log_folder(const std::optional<std::string>& system_drive, std::string& folder, std::string& problem)
{
    if (!log_folder_name(system_drive, folder, problem)) {
        return false;
    }
#if !defined(_WIN32)
    // Whoever else may write the folder or one above it can delete or
    // replace the logs.
    const std::string not_safe = platform::folder_not_safe(folder);
    if (!not_safe.empty()) {
        problem = "the log folder '" + folder + "' is not used: " + not_safe;
        return false;
    }
#endif
    return true;
}

}  // namespace

bool log_file_name(const LogFileNameParts& parts, std::string& name, std::string& problem)
{
    std::string folder;
    if (!log_folder(parts.system_drive, folder, problem)) {
        return false;
    }
    const std::string base = base_name(parts.module_path);
    char buffer[kMaxName + 2];
    const int length = std::snprintf(buffer, sizeof buffer, "%s%c%s.%02d_%02d-%02d_%02d_%02d.pid%08X.log.bin",
                                     folder.c_str(), kSeparator, base.c_str(), parts.month, parts.day, parts.hour,
                                     parts.minute, parts.second, static_cast<unsigned>(parts.process_id));
    if (length < 0 || static_cast<std::size_t>(length) > kMaxName) {
        problem = "the log file name would be longer than 259 characters";
        return false;
    }
    name = buffer;
    return true;
}
