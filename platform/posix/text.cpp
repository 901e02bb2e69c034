// The POSIX part of platform/text.h:
// where text enters or leaves the program in another form than UTF-8.
#include "platform/text.h"

namespace platform {

std::string ansi_to_utf8(std::string_view ansi)
{
    return std::string(ansi);
}

std::string utf8_to_ansi(std::string_view utf8)
{
    return std::string(utf8);
}

std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path file_path(const std::string& utf8)
{
    return std::filesystem::path(utf8);
}

std::FILE* open_file(const std::string& path, const char* mode)
{
    return std::fopen(path.c_str(), mode);
}

}  // namespace platform
