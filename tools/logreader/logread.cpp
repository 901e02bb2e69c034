#include "tools/logreader/logread.h"

#include <algorithm>

#include "platform/des3.h"

namespace {

constexpr std::string_view kMagic = "Salted__";
constexpr std::size_t kHeaderSize = 16;

}  // namespace

bool decrypt_log(const LogFileKeys& keys, std::string_view file, std::string& text)
{
    if (file.size() < kHeaderSize || file.substr(0, kMagic.size()) != kMagic)
        return false;
    platform::Des3Block block;
    if (!block.load_keys(keys.key1, keys.key2, keys.key3))
        return false;
    const std::string_view cipher = file.substr(kHeaderSize);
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
    return file.size() >= kHeaderSize &&
           std::equal(keys.salt, keys.salt + 8, file.begin() + kMagic.size(),
                      [](std::uint8_t salt, char byte) { return salt == static_cast<std::uint8_t>(byte); });
}
