// Conversions and printable form of log-file lines.
#include "log/log_line_format.h"

#include <charconv>
#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char byte)
{
    const char escape[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0x0f]};
    out.append(escape, sizeof escape);
}

// Bytes from 0x20 to 0x7E unchanged, every other byte escaped; in quotes.
void append_printable(std::string& out, std::span<const unsigned char> bytes)
{
    out += '"';
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte <= 0x7e) {
            out += static_cast<char>(byte);
        } else {
            append_escape(out, byte);
        }
    }
    out += '"';
}

void append_escaped(std::string& out, std::span<const unsigned char> bytes)
{
    out += '"';
    for (unsigned char byte : bytes) {
        append_escape(out, byte);
    }
    out += '"';
}

template <class Number>
void append_number(std::string& out, Number value, int base)
{
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, base);
    out.append(digits, result.ptr);
}

}  // namespace

void log_format_line(std::string& out, const char* format, LogLineArguments& arguments)
{
    for (const char* at = format; *at != 0; ++at) {
        if (*at != '%') {
            out += *at;
            continue;
        }
        const char conversion = at[1];
        if (conversion == 0) {
            out += '%';
            return;
        }
        ++at;
        switch (conversion) {
        case '%':
            out += '%';
            break;
        case 'd':
        case 'D':
            append_number(out, arguments.next_int(), 10);
            break;
        case 'x':
        case 'X':
            out += "0x";
            append_number(out, arguments.next_unsigned(), 16);
            break;
        case 's':
        case 'S': {
            const char* text = arguments.next_string();
            append_printable(out, {reinterpret_cast<const unsigned char*>(text), std::strlen(text)});
            break;
        }
        case 'p':
        case 'P':
            append_printable(out, arguments.next_bytes());
            break;
        case 'b':
        case 'B':
            append_escaped(out, arguments.next_bytes());
            break;
        default:
            out += '%';
            out += conversion;
            break;
        }
    }
}
