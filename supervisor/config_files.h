// Where the configuration file is looked for, and the key file that goes
// with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The places of the configuration file, in the order they are tried: first
// the program's path with ".conf" appended; on Linux then
// $XDG_CONFIG_HOME/pellomar/pellomar.conf (~/.config when unset) and
// /etc/pellomar/pellomar.conf.
std::vector<std::string> config_file_candidates(std::string_view program_path);

// The key file beside a configuration file: its name with ".logkeys" in
// place of ".conf" ("pellomar.exe.conf" gives "pellomar.exe.logkeys").
std::string key_file_for(std::string_view conf_path);

// Why a configuration file that did not open may have been refused for its
// path alone, for the console; empty when there is nothing to say. Windows
// opens a path of MAX_PATH (260) UTF-16 units or more only where long paths
// are enabled; Linux has nothing to add to its report.
std::string config_path_hint(const std::string& path);

// Whether start-up tells the console which configuration file was read (or
// where it looked); Windows reads the one file beside the program and keeps
// its console as it always was, but for config_path_hint.
#if defined(_WIN32)
constexpr bool kConfigFileReported = false;
#else
constexpr bool kConfigFileReported = true;
#endif
