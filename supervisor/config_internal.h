// The configuration reader below read_config, for the unit tests and the
// fuzz target: the program path and the folder come in as arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/config.h"

// How a key's value is taken.
enum class ConfigKeyKind {
    Path,      // expanded and made absolute; the field, or empty when it does not fit
    Verbatim,  // as read
    Flag,      // set to 1 by a first word that contains "true", never back to 0
};

// One key of the configuration file: "name=value" sets one field of AppConfig.
struct ConfigKey {
    std::string_view name;
    ConfigKeyKind kind;
    const char* label;                          // what the key's log lines call it
    char (AppConfig::*text)[kConfigFieldSize];  // the field of a Path or Verbatim key
    int AppConfig::*flag;                       // the field of a Flag key
};

// Every key, in the order in which a line tries them: the reader, its test
// and its fuzzer walk this one table.
std::span<const ConfigKey> config_keys();

// Longest program path from which the file name is built.
constexpr std::size_t kProgramPathMax = 511;

// Reads the first configuration file found for program_path into config;
// relative paths are joined to module_dir. Writes the file lines of
// read_config.
void read_config_from(std::string_view program_path, const char* module_dir, AppConfig& config);

// Reads the settings from the bytes of a configuration file into config.
void read_config_lines(std::string_view bytes, const char* module_dir, AppConfig& config);

// The console lines of report_config_file for the last read_config_from:
// the files not used and the warnings, then the file read or where none was
// found.
std::vector<std::string> config_console_lines();

// get_module_dir for a given program path.
void module_dir_from(std::string_view program_path, char* dir);
