// The Linux part of the configuration file's places and trust: the program's
// file, the user's and the system's folder, and who may change them.
#include <filesystem>
#include <system_error>

#include "platform/posix/paths.h"
#include "supervisor/config_files.h"

std::vector<std::string> config_file_candidates(std::string_view program_path)
{
    return {
        std::string(program_path) + ".conf",
        platform::xdg_user_dir("XDG_CONFIG_HOME", ".config") + "/pellomar/pellomar.conf",
        "/etc/pellomar/pellomar.conf",
    };
}

// The file names the programs that pellomar runs: the walk of its reading
// refused it unless only its user and root decide them.
std::string config_file_warning(const std::string&)
{
    return {};
}

std::string key_file_to_read(std::string_view conf_path)
{
    std::string users = platform::xdg_user_dir("XDG_CONFIG_HOME", ".config") + "/pellomar/pellomar.logkeys";
    std::error_code error;
    // Whatever lies at the name is the user's key file, to be read (or
    // refused) as such.
    if (std::filesystem::exists(std::filesystem::symlink_status(users, error))) {
        return users;
    }
    return key_file_for(conf_path);
}

std::string config_path_hint(const std::string&)
{
    return {};
}
