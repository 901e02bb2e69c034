// The configuration reader below read_config, for the unit tests and the
// fuzz target: the program path and the folder come in as arguments.
#pragma once

#include <cstdio>
#include <string_view>

#include "supervisor/config.h"

// Longest program path from which the file name is built.
constexpr std::size_t kProgramPathMax = 511;

// Reads the first configuration file found for program_path into config;
// relative paths are joined to module_dir. Writes the file lines of
// read_config.
void read_config_from(std::string_view program_path, const char* module_dir, AppConfig& config);

// Reads the settings from an open file (binary mode) into config.
void read_config_lines(std::FILE* file, const char* module_dir, AppConfig& config);

// get_module_dir for a given program path.
void module_dir_from(std::string_view program_path, char* dir);
