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

// The key file that the log reads for the configuration file conf_path: on
// Linux $XDG_CONFIG_HOME/pellomar/pellomar.logkeys when there is one there
// (each user's own key, also with the system's configuration), else the one
// beside the configuration file.
std::string key_file_to_read(std::string_view conf_path);

// Whether start-up tells the console which configuration file was read (or
// where it looked); Windows reads the one file beside the program and keeps
// its console as it always was.
#if defined(_WIN32)
constexpr bool kConfigFileReported = false;
#else
constexpr bool kConfigFileReported = true;
#endif
