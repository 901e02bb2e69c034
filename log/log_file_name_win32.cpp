// The Windows part of the log file's name: its folder on the system drive.
#include "log/log_file_internal.h"

const char kLogPathSeparator = '\\';

bool log_folder(const std::optional<std::string>& system_drive, std::string& folder, std::string& problem)
{
    return log_folder_on_drive(system_drive.value_or("c:"), folder, problem);
}
