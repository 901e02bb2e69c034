// The log file's block cipher: one DES-EDE3 encryption schedule for the
// process, out = E(key3, D(key2, E(key1, in))).
#pragma once

#include <cstdint>

#include "log/log_keys.h"

// Builds the schedule from key1, key2 and key3; false when the platform
// cannot.
bool des3_load_keys(const LogFileKeys& keys);

// Encrypts the 8-byte block in into out with the loaded schedule; in and out
// may be the same buffer.
void des3_encrypt_block(const std::uint8_t in[8], std::uint8_t out[8]);
