#include "tools/logreader/logread.h"

#include <algorithm>

#include "log/log_file_header.h"
#include "platform/des3.h"

bool decrypt_log(const LogFileKeys& keys, std::string_view file, std::string& text)
{
    if (file.size() < kLogFileHeaderSize || file.substr(0, kLogFileMagic.size()) != kLogFileMagic)
        return false;
    platform::Des3Block block;
    if (!block.load_keys(keys.key1, keys.key2, keys.key3))
        return false;
    const std::string_view cipher = file.substr(kLogFileHeaderSize);
    text.assign(cipher.size(), '\0');
    std::uint8_t feedback[8];
    std::copy(keys.iv, keys.iv + 8, feedback);
    for (std::size_t at = 0; at < cipher.size(); at += 8) {
        std::uint8_t keystream[8];
        block.encrypt_block(feedback, keystream);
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
