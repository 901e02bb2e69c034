// The program's strings are UTF-8 on every system; these are the places
// where text enters or leaves in another form. On Linux the ANSI code page is
// UTF-8, so every conversion here gives the text as it is.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Text in the ANSI code page (a configuration file without a byte-order
// mark) as UTF-8.
std::string ansi_to_utf8(std::string_view ansi);

// UTF-8 as the ANSI code page holds it, for the calls that take ANSI
// strings (the CSP's name); a character that the code page lacks becomes '?'.
std::string utf8_to_ansi(std::string_view utf8);

// The program's arguments, argv[0] included, in UTF-8: on Windows from the
// wide command line, whatever the ANSI code page can hold.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// A UTF-8 path as the standard library opens it (std::ifstream,
// std::filesystem).
std::filesystem::path file_path(const std::string& utf8);

// std::fopen for a UTF-8 path.
std::FILE* open_file(const std::string& path, const char* mode);

}  // namespace platform
