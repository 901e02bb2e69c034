// The Windows part of the configuration file's places and trust: the file
// beside the program, its folder's writers and the long-path hint.
#include "supervisor/config_files.h"

#include <windows.h>

#include "platform/win32/path_trust.h"
#include "platform/win32/wide.h"

std::vector<std::string> config_file_candidates(std::string_view program_path)
{
    return {std::string(program_path) + ".conf"};
}

// The program's folder is the administrators' (docs/windows.md): a folder that all
// users may write is only warned of, as an install in a user's own folder
// is legitimate.
std::string config_file_warning(const std::string& path)
{
    const std::size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) {
        return {};
    }
    // "C:\" for a file at the root: "C:" alone is the current folder there.
    const std::string folder = path.substr(0, separator == 2 && path[1] == ':' ? 3 : separator);
    const std::string writers = platform::folder_writable_by_all(folder);
    if (writers.empty()) {
        return {};
    }
    return "read_config: the folder of the configuration file '" + path + "' lets " + writers +
           " change files in it: they can change the server commands and put libraries beside the program";
}

std::string key_file_to_read(std::string_view conf_path)
{
    return key_file_for(conf_path);
}

std::string config_path_hint(const std::string& path)
{
    if (platform::widen(path).size() < MAX_PATH) {
        return {};
    }
    return "its path has more than 259 characters, which Windows opens only where long paths are enabled "
           "(LongPathsEnabled)";
}
