// libFuzzer target of the log-file line formatter. The input is a format up
// to its first NUL, then the pool that the conversions take their arguments
// from: 4 bytes for a number, a length byte and that many bytes for a string
// or a byte range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "log/log_line_format.h"

namespace {

class PoolArguments final : public LogLineArguments {
public:
    PoolArguments(const unsigned char* data, std::size_t size) : at_(data), end_(data + size) {}

    int next_int() override { return static_cast<int>(next_unsigned()); }
    unsigned next_unsigned() override
    {
        unsigned value = 0;
        for (int i = 0; i < 4 && at_ < end_; ++i) {
            value = value << 8 | *at_++;
        }
        return value;
    }
    const char* next_string() override
    {
        const std::span<const unsigned char> bytes = next_bytes();
        return strings_.emplace_back(bytes.begin(), bytes.end()).c_str();
    }
    std::span<const unsigned char> next_bytes() override
    {
        const std::size_t wanted = at_ < end_ ? *at_++ : 0;
        const std::size_t count = std::min(wanted, static_cast<std::size_t>(end_ - at_));
        const std::span<const unsigned char> bytes(at_, count);
        at_ += count;
        return bytes;
    }

private:
    const unsigned char* at_;
    const unsigned char* end_;
    std::deque<std::string> strings_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t format_size = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;
    const std::string format(reinterpret_cast<const char*>(data), format_size);
    const std::size_t pool = nul != nullptr ? format_size + 1 : size;
    PoolArguments arguments(data + pool, size - pool);
    std::string line;
    log_format_line(line, format.c_str(), arguments);
    // Without conversions the format comes out unchanged.
    if (format.find('%') == std::string::npos && line != format) {
        std::abort();
    }
    return 0;
}
