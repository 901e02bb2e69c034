// Reading and decrypting the log files for pellomar-logread.
#include "tools/logreader/logread.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "log/log_file_header.h"
#include "platform/des3.h"
#include "platform/text.h"

bool decrypt_log(const LogFileKeys& keys, std::string_view file, std::string& text)
{
    if (file.size() < kLogFileHeaderSize || file.substr(0, kLogFileMagic.size()) != kLogFileMagic) {
        return false;
    }
    platform::Des3Block block;
    if (!block.load_keys(keys.key1, keys.key2, keys.key3)) {
        return false;
    }
    const std::string_view cipher = file.substr(kLogFileHeaderSize);
    text.assign(cipher.size(), '\0');
    std::uint8_t feedback[8];
    std::copy(keys.iv, keys.iv + 8, feedback);
    for (std::size_t at = 0; at < cipher.size(); at += 8) {
        std::uint8_t keystream[8];
        if (!block.encrypt_block(feedback, keystream)) {
            return false;
        }
        for (std::size_t i = 0; i < 8 && at + i < cipher.size(); ++i) {
            feedback[i] = static_cast<std::uint8_t>(cipher[at + i]);
            text[at + i] = static_cast<char>(keystream[i] ^ feedback[i]);
        }
    }
    return true;
}

bool log_salt_matches(const LogFileKeys& keys, std::string_view file)
{
    return file.size() >= kLogFileHeaderSize &&
           std::equal(keys.salt, keys.salt + kLogFileSaltSize, file.begin() + kLogFileMagic.size(),
                      [](std::uint8_t salt, char byte) { return salt == static_cast<std::uint8_t>(byte); });
}

bool read_log_file(const std::string& path, std::string& bytes, std::string& problem)
{
    std::error_code error;
    const std::filesystem::path file = platform::file_path(path);
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (error) {
        problem = "cannot be read: " + error.message();
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        problem = "is not a regular file";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        problem = "cannot be read";
        return false;
    }
    // Read in pieces up to the limit, whatever the file claims as its size.
    bytes.clear();
    char piece[65536];
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        if (bytes.size() + static_cast<std::size_t>(in.gcount()) > kMaxLogFileSize) {
            problem = "is larger than " + std::to_string(kMaxLogFileSize >> 20) + " MiB";
            bytes.clear();
            return false;
        }
        bytes.append(piece, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        problem = "cannot be read";
        bytes.clear();
        return false;
    }
    return true;
}

bool starts_as_a_log(std::string_view text)
{
    constexpr std::string_view kOpening = "Log file initialized...";
    return text.starts_with(kOpening) || kOpening.starts_with(text);
}
