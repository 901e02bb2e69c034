// The header that opens every log file: "Salted__" and the 8-byte salt of
// the keys, 16 bytes, as OpenSSL's enc command writes and reads it.
#pragma once

#include <cstddef>
#include <string_view>

constexpr std::string_view kLogFileMagic = "Salted__";
constexpr std::size_t kLogFileSaltSize = 8;
constexpr std::size_t kLogFileHeaderSize = kLogFileMagic.size() + kLogFileSaltSize;
