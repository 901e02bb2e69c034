#include "platform/paths.h"
#include "supervisor/config_files.h"

std::vector<std::string> config_file_candidates(std::string_view program_path)
{
    return {
        std::string(program_path) + ".conf",
        platform::xdg_user_dir("XDG_CONFIG_HOME", ".config") + "/pellomar/pellomar.conf",
        "/etc/pellomar/pellomar.conf",
    };
}

std::string config_path_hint(const std::string&)
{
    return {};
}
