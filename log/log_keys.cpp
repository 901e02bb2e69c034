// Key file reading.
#include "log/log_keys.h"

#include <algorithm>
#include <string>

#include "platform/hex.h"
#include "platform/small_file.h"

namespace {

constexpr std::size_t kKeyDigits = 2 * sizeof(LogFileKeys);
constexpr std::size_t kMaxKeyFileSize = 4096;

bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool parse_log_keys(std::string_view text, LogFileKeys& keys, std::string& problem)
{
    std::uint8_t bytes[sizeof(LogFileKeys)] = {};
    std::size_t digits = 0;
    for (char c : text) {
        if (is_white_space(c)) {
            continue;
        }
        int value = platform::hex_digit(c);
        if (value < 0) {
            problem = "holds a character that is neither a hexadecimal digit nor white space";
            return false;
        }
        if (digits == kKeyDigits) {
            problem = "does not hold exactly 80 hexadecimal digits";
            return false;
        }
        bytes[digits / 2] = static_cast<std::uint8_t>(bytes[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != kKeyDigits) {
        problem = "does not hold exactly 80 hexadecimal digits";
        return false;
    }
    const std::uint8_t* next = bytes;
    for (std::uint8_t* field : {keys.key1, keys.key2, keys.key3, keys.iv, keys.salt}) {
        std::copy(next, next + 8, field);
        next += 8;
    }
    return true;
}

bool read_log_keys(const std::string& path, platform::FileOwners owners, LogFileKeys& keys, std::string& problem)
{
    std::string text, refusal;
    switch (platform::read_small_file(path, kMaxKeyFileSize, owners, text, refusal)) {
    case platform::SmallFileRead::read:
        return parse_log_keys(text, keys, problem);
    case platform::SmallFileRead::refused:
        // Whoever could change it could choose the keys, and read the logs.
        problem = "is not used: " + refusal;
        return false;
    case platform::SmallFileRead::not_regular:
        problem = "is not a regular file";
        return false;
    case platform::SmallFileRead::too_long:
        // A key file is short.
        problem = "is longer than " + std::to_string(kMaxKeyFileSize) + " bytes";
        return false;
    case platform::SmallFileRead::cannot_open:
    case platform::SmallFileRead::failed:
        break;
    }
    problem = "cannot be read";
    return false;
}
