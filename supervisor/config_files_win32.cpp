#include "supervisor/config_files.h"

#include <windows.h>

#include "platform/win32/wide.h"

std::vector<std::string> config_file_candidates(std::string_view program_path)
{
    return {std::string(program_path) + ".conf"};
}

std::string config_path_hint(const std::string& path)
{
    if (platform::widen(path).size() < MAX_PATH) {
        return {};
    }
    return "its path has more than 259 characters, which Windows opens only where long paths are enabled "
           "(LongPathsEnabled)";
}
