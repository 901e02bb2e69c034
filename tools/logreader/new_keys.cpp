// Log keys for a new installation: drawing the keys and writing the key
// file (new_keys.h).
#include "tools/logreader/new_keys.h"

#include <array>
#include <cstdint>

#include "platform/random.h"

namespace {

constexpr std::size_t kBytesPerField = 8;
constexpr std::size_t kFields = 5;  // key1, key2, key3, iv, salt

}  // namespace

bool make_new_log_keys(std::string& text)
{
    std::array<std::uint8_t, kBytesPerField * kFields> bytes{};
    if (!platform::random_bytes(bytes.data(), bytes.size())) {
        return false;
    }
    constexpr char kDigits[] = "0123456789abcdef";
    text.clear();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % kBytesPerField == 0) {
            text += ' ';
        }
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    text += '\n';
    return true;
}

bool write_new_log_keys(const std::string& path, std::string& problem)
{
    std::string text;
    if (!make_new_log_keys(text)) {
        problem = "was not written: the system's random source failed";
        return false;
    }
    return write_private_file(path, text, problem);
}
