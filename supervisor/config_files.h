// Where the configuration file is looked for, and the key file that goes
// with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The places of the configuration file, in the order they are tried: first
// the program's path with ".conf" appended; on Linux then
// $XDG_CONFIG_HOME/pellomar/pellomar.conf (~/.config when unset) and
// /etc/pellomar/pellomar.conf.
std::vector<std::string> config_file_candidates(std::string_view program_path);

// Largest configuration file that is read.
constexpr std::size_t kConfigFileMax = 65536;  // 64 KiB

enum class ConfigPlace {
    read,     // the file's bytes are in text
    absent,   // the file cannot be opened
    refused,  // the file is there but not used
};

// Reads the configuration file at path whole, when it may be used: a
// regular file (a FIFO or a device is refused unread) of at most
// kConfigFileMax bytes; on Linux one that only its user and root can change,
// in folders that only they can change (platform/posix/path_trust.h), read from
// the descriptor that was checked. Anything but read leaves text empty and
// says why; a warning about the file that was read goes to warning.
ConfigPlace read_config_file(const std::string& path, std::string& text, std::string& why, std::string& warning);

// The console line that warns of the configuration file at path, which was
// read; empty for none (Windows: its folder lets all users write).
std::string config_file_warning(const std::string& path);

// The key file beside a configuration file: its name with ".logkeys" in
// place of ".conf" ("pellomar.exe.conf" gives "pellomar.exe.logkeys").
std::string key_file_for(std::string_view conf_path);

// The key file that the log reads for the configuration file conf_path: on
// Linux $XDG_CONFIG_HOME/pellomar/pellomar.logkeys when there is one there
// (each user's own key, also with the system's configuration), else the one
// beside the configuration file.
std::string key_file_to_read(std::string_view conf_path);

// Why a configuration file that did not open may have been refused for its
// path alone, for the console; empty when there is nothing to say. Windows
// opens a path of MAX_PATH (260) UTF-16 units or more only where long paths
// are enabled; Linux has nothing to add to its report.
std::string config_path_hint(const std::string& path);
