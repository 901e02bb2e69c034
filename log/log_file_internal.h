// The encrypted log file, as the front end, the tools and the tests of this
// folder use it. One line is written as log_file_open, log_file_write for
// each part of it, log_file_close.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "log/log_keys.h"

// Takes the log lock, which stays held on return in every case; initialises
// the log at the first call; opens the log file for appending when it can,
// the cipher state restored from the end of the file, and writes the opening
// of a new file (header, "Log file initialized...", banner).
void log_file_open();

// Whether log_file_open opened the file. Under the log lock only.
bool log_file_is_open();

// Encrypts length bytes and appends them to the open file; -1 stands for the
// length of the NUL-terminated text, other lengths of zero or less write
// nothing. Does nothing when no file is open.
void log_file_write(const char* bytes, int length);

// Closes the file if one is open and releases the log lock.
void log_file_close();

// The process clock's milliseconds at initialisation. Under the log lock only.
std::int64_t log_file_start_ms();

// Initialises the log (again) as at its first line, with this system drive
// (nothing: the variable is not set) and this program file in place of the
// process's own. Takes the log lock.
void log_file_setup_from_program(const std::optional<std::string>& system_drive, const std::string& module_path);

// Initialises the log (again) with this file name and these keys in place of
// the ones log_file_init finds. Takes the log lock.
void log_file_setup(const std::string& file_name, const LogFileKeys& keys);

// What the name of the log file is made of.
struct LogFileNameParts {
    std::optional<std::string> system_drive;  // nothing: the variable is not set
    std::string module_path;
    int month, day, hour, minute, second;
    std::uint32_t process_id;
};

// Builds the file name; false with the reason when the drive or the name is
// too long.
bool log_file_name(const LogFileNameParts& parts, std::string& name, std::string& problem);

// The banner at the start of a new file.
std::string log_banner();
