#include "supervisor/config_files.h"

std::vector<std::string> config_file_candidates(std::string_view program_path)
{
    return {std::string(program_path) + ".conf"};
}
