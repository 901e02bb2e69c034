#include "supervisor/config_files.h"

std::vector<std::string> config_file_candidates(std::string_view program_path)
{
    return {std::string(program_path) + ".conf"};
}

std::string key_file_to_read(std::string_view conf_path)
{
    return key_file_for(conf_path);
}
