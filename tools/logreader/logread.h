// Reading of encrypted log files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "log/log_keys.h"

// The largest log file that is read.
constexpr std::size_t kMaxLogFileSize = std::size_t{256} << 20;

// Reads the whole log file at path into bytes; false with the reason (to
// follow "log file '<path>' ") when it is not a regular file, cannot be read
// or is larger than kMaxLogFileSize.
bool read_log_file(const std::string& path, std::string& bytes, std::string& problem);

// The log text of a log file: false when the bytes do not start with the
// 16-byte header ("Salted__" and a salt); else the rest decrypted (DES-EDE3,
// CFB-64 from iv) into text; false as well when the cipher fails.
bool decrypt_log(const LogFileKeys& keys, std::string_view file, std::string& text);

// Whether a decrypted text starts as every log of pellomar does, with
// "Log file initialized..." (or a part of it, for a file cut that short):
// text decrypted with keys that do not fit does not.
bool starts_as_a_log(std::string_view text);

// Whether the salt in the header of a log file is the one of the keys.
bool log_salt_matches(const LogFileKeys& keys, std::string_view file);
