// Sets the encrypted log file up in place of the process's own start-up:
// for the tools, the benchmarks and the tests that write a log of their own.
#pragma once

#include <optional>
#include <string>

#include "log/log_keys.h"

// Initialises the log (again) as at its first line, with this system drive
// (nothing: the variable is not set) and this program file in place of the
// process's own. Takes the log lock.
void log_file_setup_from_program(const std::optional<std::string>& system_drive, const std::string& module_path);

// Initialises the log (again) with this file name and these keys in place of
// the ones log_file_init finds. Takes the log lock.
void log_file_setup(const std::string& file_name, const LogFileKeys& keys);
