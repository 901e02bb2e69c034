// Reading of encrypted log files.
#pragma once

#include <string>
#include <string_view>

#include "log/log_keys.h"

// The log text of a log file: false when the bytes do not start with the
// 16-byte header ("Salted__" and a salt); else the rest decrypted (DES-EDE3,
// CFB-64 from iv) into text.
bool decrypt_log(const LogFileKeys& keys, std::string_view file, std::string& text);

// Whether the salt in the header of a log file is the one of the keys.
bool log_salt_matches(const LogFileKeys& keys, std::string_view file);
