#include "supervisor/config_files.h"

std::string key_file_for(std::string_view conf_path)
{
    constexpr std::string_view suffix = ".conf";
    if (conf_path.ends_with(suffix)) {
        conf_path.remove_suffix(suffix.size());
    }
    return std::string(conf_path) + ".logkeys";
}
