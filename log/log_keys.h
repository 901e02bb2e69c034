// The cipher settings of the log file and the key file that holds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/small_file.h"

struct LogFileKeys {
    std::uint8_t key1[8];  // the block is encrypted with it
    std::uint8_t key2[8];  // the result is decrypted with it
    std::uint8_t key3[8];  // the result is encrypted with it
    std::uint8_t iv[8];    // initial feedback block of the stream
    std::uint8_t salt[8];  // written in clear in the file header
};

// The key file: 80 hexadecimal digits, key1, key2, key3, iv and salt in this
// order, each byte as two digits, the first digit holding the high bits.
// White space anywhere is ignored. On failure, problem says what is wrong
// (never the key material), to follow "key file '<path>' ".
bool parse_log_keys(std::string_view text, LogFileKeys& keys, std::string& problem);

// Reads and parses the key file at the path: pellomar's own only where its
// user and root alone can change it (user_and_root), a tool's whoever's.
bool read_log_keys(const std::string& path, platform::FileOwners owners, LogFileKeys& keys, std::string& problem);
