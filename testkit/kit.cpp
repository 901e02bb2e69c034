#include "testkit/kit.h"

#include <charconv>
#include <fstream>

#include "platform/hex.h"
#include "testkit/os.h"

namespace kit {

std::string hex_encode(std::string_view bytes)
{
    // An empty field would vanish between two separators, so it gets a visible mark.
    if (bytes.empty()) {
        return "-";
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

bool hex_decode(std::string_view text, std::string& bytes)
{
    bytes.clear();
    if (text == "-") {
        return true;
    }
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = platform::hex_digit(text[i]);
        int low = platform::hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        std::size_t space = line.find(' ');
        // Two spaces in a row yield an empty field, while one space at the end adds none.
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) {
            break;
        }
        line.remove_prefix(space + 1);
    }
    return fields;
}

bool parse_number(std::string_view text, std::uint64_t& value)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so "12x" is refused here although value already
    // holds 12.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool read_line(const kitnet::Socket& socket, std::string& line)
{
    line.clear();
    char chunk[4096];
    for (;;) {
        long received = kitnet::recv_some(socket, chunk, sizeof chunk);
        if (received <= 0) {
            return false;
        }
        std::string_view part(chunk, static_cast<std::size_t>(received));
        std::size_t end = part.find('\n');
        // Whatever follows '\n' in the chunk is dropped, which suits one line per connection.
        line.append(part.substr(0, end));
        if (line.size() > kMaxLine) {
            return false;
        }
        if (end != std::string_view::npos) {
            return true;
        }
    }
}

void append_line(const std::string& path, std::string_view line)
{
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << line << '\n';
}

void record_pid(const std::string& path)
{
    append_line(path, std::to_string(kitos::host_process_id()) + ' ' + std::to_string(kitos::process_id()));
}

}  // namespace kit
