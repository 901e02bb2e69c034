// The encrypted log file, as the front end, the tools and the tests of this
// folder use it. One line is written through one OpenLogFile.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "log/log_keys.h"

// Holds the log lock for its life and, while it can, the log file open for
// appending. Opening initialises the log at the first use, restores the
// cipher state from the end of the file, and writes the opening of a new file
// (header, "Log file initialized...", banner); the file closes and the lock is
// released at the end of the object's life.
class OpenLogFile {
public:
    OpenLogFile();
    ~OpenLogFile();
    OpenLogFile(const OpenLogFile&) = delete;
    OpenLogFile& operator=(const OpenLogFile&) = delete;

    // Whether the file is open.
    bool is_open() const;

    // Encrypts length bytes and appends them to the file; -1 stands for the
    // length of the NUL-terminated text, other lengths of zero or less write
    // nothing. Does nothing when the file is not open.
    void write(const char* bytes, int length);

    // The process clock's milliseconds at initialisation.
    std::int64_t start_ms() const;

private:
    std::unique_lock<std::mutex> lock_;
};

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
