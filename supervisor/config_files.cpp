#include "supervisor/config_files.h"

std::string key_file_for(std::string_view conf_path)
{
    constexpr std::string_view kSuffix = ".conf";
    if (conf_path.ends_with(kSuffix)) {
        conf_path.remove_suffix(kSuffix.size());
    }
    return std::string(conf_path) + ".logkeys";
}
