// Fixtures of the log tests: file contents, a current folder, and an
// independent one-pass DES-EDE3 CFB-64 over a whole text.
#pragma once

#include <filesystem>
#include <string>

#include "log/log_keys.h"
#include "testsupport/temp_dir.h"

// Keys of the test logs.
extern const LogFileKeys kTestKeys;

// The log text "Log file initialized...", as a new file starts.
extern const char kOpening[];

// Runs in another current folder for its scope; with the system drive "."
// the log folder is the one there, whatever the length of its path.
class CurrentDir {
public:
    explicit CurrentDir(const std::filesystem::path& dir) : saved_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~CurrentDir() { std::filesystem::current_path(saved_); }
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;

private:
    std::filesystem::path saved_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// "Salted__" followed by the salt of the keys.
std::string log_header(const LogFileKeys& keys);

// One CFB-64 pass over the whole text from iv: OpenSSL's des-ede3-cfb64
// where the build has it, else the textbook recurrence over the platform's
// block cipher.
std::string cfb64_encrypt(const LogFileKeys& keys, const std::string& plain);
std::string cfb64_decrypt(const LogFileKeys& keys, const std::string& cipher);

// The log text of a file: its header checked, the rest decrypted in one pass.
// Empty when the header is not the one of the keys.
std::string log_text(const std::string& path, const LogFileKeys& keys = kTestKeys);
