// The Linux part of the log file's name: its folder, from SystemDrive or the
// system's and the user's folders, and the check that only the user may change it.
#include "log/log_file_internal.h"
#include "platform/posix/path_trust.h"
#include "platform/posix/paths.h"

const char kLogPathSeparator = '/';

bool log_folder(const std::optional<std::string>& system_drive, std::string& folder, std::string& problem)
{
    if (system_drive && !system_drive->empty()) {
        if (!log_folder_on_drive(*system_drive, folder, problem)) {
            return false;
        }
    } else {
        // Without a system drive, where Linux keeps logs: the system's folder
        // for root, the user's state folder for everyone else.
        folder = platform::is_superuser() ? "/var/log/pellomar"
                                          : platform::xdg_user_dir("XDG_STATE_HOME", ".local/state") + "/pellomar/log";
    }
    // Whoever else may write the folder or one above it can delete or
    // replace the logs.
    const std::string not_safe = platform::folder_not_safe(folder);
    if (!not_safe.empty()) {
        problem = "the log folder '" + folder + "' is not used: " + not_safe;
        return false;
    }
    return true;
}
