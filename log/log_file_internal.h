// The log's own part of the encrypted log file: the front end and the file
// share it, and the tests of this folder reach it. One line is written
// through one OpenLogFile. The setup that tools, benchmarks and tests use is
// log_file_setup.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/append_file.h"

// Holds the log lock for its life and, while it can, the log file open,
// locked against other processes. Opening initialises the log at the first
// use and restores the cipher state from the end of the file; a file that is
// missing or shorter than the header starts (again) with the header,
// "Log file initialized..." and the banner. What is written is encrypted into
// a buffer that reaches the file in one append at the end of the object's
// life, or not at all; then the file closes and the lock is released.
class OpenLogFile {
public:
    OpenLogFile();
    ~OpenLogFile();
    OpenLogFile(const OpenLogFile&) = delete;
    OpenLogFile& operator=(const OpenLogFile&) = delete;

    // Whether the file is open.
    bool is_open() const;

    // How many lines did not reach the file since the last one that did; the
    // line written now says so, and the count starts again when it reaches
    // the file.
    int lost_lines() const;

    // Encrypts length bytes for the file; -1 stands for the length of the
    // NUL-terminated text, other lengths of zero or less write nothing. Does
    // nothing when the file is not open. A failing block cipher switches file
    // logging off: nothing of the line is written.
    void write(const char* bytes, int length);

    // The process clock's milliseconds at initialisation.
    std::int64_t start_ms() const;

private:
    std::unique_lock<std::mutex> lock_;  // first: released last
    platform::LockedAppendFile file_;
    bool is_open_ = false;
    std::int64_t end_ = 0;  // the file's length at the opening
    int lost_before_ = 0;
    std::string pending_;  // ciphertext (and a new file's header) for the one append
};

// When file logging went off while the process runs (the file is not ours,
// the cipher failed) and console output is on, logs the level-1 line that
// says why, once.
void log_report_file_off();

#ifdef PELLOMAR_LOG_TEST_HOOKS
// Forgets the key schedule, so that the next block encryption fails as a
// broken system cipher does; only in the log test's own build of the log.
void log_file_unload_cipher();
#endif

// What the name of the log file is made of.
struct LogFileNameParts {
    std::optional<std::string> system_drive;  // nothing: the variable is not set
    std::string module_path;
    int month, day, hour, minute, second;
    std::uint32_t process_id;
};

// Builds the file name; false with the reason when the drive or the name is
// too long, or (Linux) the folder is there but not the user's own.
bool log_file_name(const LogFileNameParts& parts, std::string& name, std::string& problem);

// The separator of the log file's path: '\\' on Windows, '/' on Linux.
extern const char kLogPathSeparator;

// The folder of the log files for the value of SystemDrive (nothing: the
// variable is not set); false with the reason when it cannot be used.
// Windows: "<drive>\\sc-log", C: without SystemDrive. Linux: "<drive>/sc-log"
// when SystemDrive is set and not empty, else the system's folder for root
// and the user's state folder for everyone else; a folder that is there must
// be the user's own.
bool log_folder(const std::optional<std::string>& system_drive, std::string& folder, std::string& problem);

// "<drive><separator>sc-log"; false with the reason when the drive has more
// than 31 characters.
bool log_folder_on_drive(const std::string& drive, std::string& folder, std::string& problem);

// The banner at the start of a new file.
std::string log_banner();
