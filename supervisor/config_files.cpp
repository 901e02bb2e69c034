// The parts of the configuration file's search that both systems share:
// reading a file that may be used, and the key file beside it.
#include "supervisor/config_files.h"

#include <cerrno>
#include <cstring>

#include "platform/small_file.h"

ConfigPlace read_config_file(const std::string& path, std::string& text, std::string& why, std::string& warning)
{
    std::string refusal;
    switch (platform::read_small_file(path, kConfigFileMax, platform::FileOwners::user_and_root, text, refusal)) {
    case platform::SmallFileRead::read:
        break;
    case platform::SmallFileRead::refused:
        why = refusal;
        return ConfigPlace::refused;
    case platform::SmallFileRead::cannot_open:
        why = std::strerror(errno);
        return ConfigPlace::absent;
    case platform::SmallFileRead::not_regular:
        why = "it is not a regular file";
        return ConfigPlace::refused;
    case platform::SmallFileRead::too_long:
        why = "it is larger than 64 KiB";
        return ConfigPlace::refused;
    case platform::SmallFileRead::failed:
        why = std::string("it cannot be read (") + std::strerror(errno) + ")";
        return ConfigPlace::refused;
    }
    warning = config_file_warning(path);
    return ConfigPlace::read;
}

std::string key_file_for(std::string_view conf_path)
{
    constexpr std::string_view kSuffix = ".conf";
    if (conf_path.ends_with(kSuffix)) {
        conf_path.remove_suffix(kSuffix.size());
    }
    return std::string(conf_path) + ".logkeys";
}
