// One entry of the Linux certificate store as its file holds it: writing
// and reading the header and the PEM certificate (cert_store_posix_entry.h).
#include "certprop/cert_store_posix_entry.h"

#include <array>
#include <cstdint>

#include "certprop/cert_store_posix_text.h"
#include "platform/hex.h"

namespace store {

namespace {

constexpr std::string_view kMagic = "pellomar-store-entry 1\n";
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";
constexpr std::size_t kBase64Line = 64;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// A string field: "-" for no string, else the text in double quotes as
// UTF-8, with \\ and \" and \uXXXX (upper-case hex) for control characters,
// DEL and lone surrogates, which UTF-8 cannot carry.
void format_string(std::string& out, const std::optional<std::u16string>& text)
{
    if (!text) {
        out += '-';
        return;
    }
    out += '"';
    for (std::size_t at = 0; at < text->size();) {
        char32_t code_point = 0;
        at += next_utf16_code_point(*text, at, &code_point);
        if (code_point == '"' || code_point == '\\') {
            out += '\\';
            out += static_cast<char>(code_point);
        } else if (code_point < 0x20 || code_point == 0x7F || is_surrogate(code_point)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kHex[code_point >> shift & 0xF];
            }
        } else {
            append_utf8(out, code_point);
        }
    }
    out += '"';
}

void format_base64(std::string& out, std::string_view bytes)
{
    std::string line;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            group = group << 8 | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            line += i <= count ? kBase64[group >> (18 - 6 * i) & 0x3F] : '=';
        }
        if (line.size() == kBase64Line) {
            out += line;
            out += '\n';
            line.clear();
        }
    }
    if (!line.empty()) {
        out += line;
        out += '\n';
    }
}

// A reader over the file's bytes that takes whole lines.
class Lines {
public:
    explicit Lines(std::string_view bytes) : rest_(bytes) {}

    // The next line without its "\n"; nullopt at the end or when the last
    // line has no "\n".
    std::optional<std::string_view> next()
    {
        const std::size_t end = rest_.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view line = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        return line;
    }
    bool take(std::string_view exact_line)
    {
        if (!rest_.starts_with(exact_line)) {
            return false;
        }
        rest_.remove_prefix(exact_line.size());
        return true;
    }
    bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// "name value" with the value as returned; nullopt when the name differs.
std::optional<std::string_view> field(std::optional<std::string_view> line, std::string_view name)
{
    if (!line || !line->starts_with(name) || line->size() <= name.size() || (*line)[name.size()] != ' ') {
        return std::nullopt;
    }
    return line->substr(name.size() + 1);
}

// A decimal 32-bit number without sign or leading zeros.
std::optional<std::uint32_t> parse_number(std::optional<std::string_view> text)
{
    if (!text || text->empty() || text->size() > 10 || ((*text)[0] == '0' && text->size() > 1)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The inverse of format_string, accepting only its own output: a
// "\"-escape is used exactly where format_string writes one.
bool parse_string(std::optional<std::string_view> text, std::optional<std::u16string>* out)
{
    if (!text) {
        return false;
    }
    if (*text == "-") {
        out->reset();
        return true;
    }
    if (text->size() < 2 || text->front() != '"' || text->back() != '"') {
        return false;
    }
    const std::string_view body = text->substr(1, text->size() - 2);
    std::u16string value;
    bool after_escaped_high = false;
    for (std::size_t at = 0; at < body.size();) {
        const char c = body[at];
        bool escaped_high = false;
        if (c == '\\') {
            if (at + 1 >= body.size()) {
                return false;
            }
            const char kind = body[at + 1];
            if (kind == '"' || kind == '\\') {
                value.push_back(static_cast<char16_t>(kind));
                at += 2;
            } else if (kind == 'u' && body.size() - at >= 6) {
                char32_t unit = 0;
                for (std::size_t i = 2; i < 6; ++i) {
                    const int digit = platform::upper_hex_digit(body[at + i]);
                    if (digit < 0) {
                        return false;
                    }
                    unit = unit << 4 | static_cast<char32_t>(digit);
                }
                const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
                if (!(unit < 0x20 || unit == 0x7F || is_surrogate(unit)) || (low && after_escaped_high)) {
                    return false;
                }
                escaped_high = unit >= 0xD800 && unit <= 0xDBFF;
                value.push_back(static_cast<char16_t>(unit));
                at += 6;
            } else {
                return false;
            }
        } else {
            char32_t code_point = 0;
            const std::size_t length = next_utf8_code_point(body, at, &code_point);
            if (length == 0 || code_point < 0x20 || code_point == 0x7F || code_point == '"') {
                return false;
            }
            append_utf16(value, code_point);
            at += length;
        }
        after_escaped_high = escaped_high;
    }
    *out = std::move(value);
    return true;
}

// The value of each byte as a base64 digit, -1 for none: a table, as every
// enumeration of the store decodes each entry.
constexpr std::array<signed char, 256> kBase64Values = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
    }
    return values;
}();

int base64_value(char c)
{
    return kBase64Values[static_cast<unsigned char>(c)];
}

// Lines of 64 characters, the last one of 4 to 64, '=' padding only at the
// very end and no stray bits: exactly what format_base64 writes.
bool parse_base64(Lines& lines, std::string* out)
{
    bool last_seen = false;
    for (;;) {
        if (lines.take(kEnd)) {
            return !out->empty();
        }
        const std::optional<std::string_view> line = lines.next();
        if (!line || last_seen || line->empty() || line->size() > kBase64Line || line->size() % 4 != 0) {
            return false;
        }
        last_seen = line->size() < kBase64Line;
        for (std::size_t at = 0; at < line->size(); at += 4) {
            const std::string_view group = line->substr(at, 4);
            const std::size_t padding = group.ends_with("==") ? 2 : group.ends_with('=') ? 1 : 0;
            if (padding > 0) {
                if (at + 4 != line->size()) {
                    return false;
                }
                last_seen = true;
            }
            std::uint32_t bits = 0;
            for (std::size_t i = 0; i < 4 - padding; ++i) {
                const int value = base64_value(group[i]);
                if (value < 0) {
                    return false;
                }
                bits = bits << 6 | static_cast<std::uint32_t>(value);
            }
            bits <<= 6 * padding;
            if ((bits & ((1u << (8 * padding)) - 1)) != 0) {
                return false;
            }
            for (std::size_t i = 0; i < 3 - padding; ++i) {
                out->push_back(static_cast<char>(bits >> (16 - 8 * i) & 0xFF));
            }
        }
    }
}

}  // namespace

std::string format_store_entry(const StoreEntry& entry)
{
    std::string out(kMagic);
    if (entry.link) {
        out += "link yes\ncontainer ";
        format_string(out, entry.link->container);
        out += "\nprovider ";
        format_string(out, entry.link->provider);
        out += "\nprov_type " + std::to_string(entry.link->prov_type);
        out += "\nflags " + std::to_string(entry.link->flags);
        out += "\nkey_spec " + std::to_string(entry.link->key_spec);
        out += '\n';
    } else {
        out += "link no\n";
    }
    out += kBegin;
    format_base64(out, entry.der);
    out += kEnd;
    return out;
}

std::optional<StoreEntry> parse_store_entry(std::string_view bytes)
{
    Lines lines(bytes);
    if (!lines.take(kMagic)) {
        return std::nullopt;
    }
    StoreEntry entry;
    const std::optional<std::string_view> link = field(lines.next(), "link");
    if (link == "yes") {
        KeyProvInfo info;
        std::optional<std::uint32_t> prov_type, flags, key_spec;
        if (!parse_string(field(lines.next(), "container"), &info.container) ||
            !parse_string(field(lines.next(), "provider"), &info.provider) ||
            !(prov_type = parse_number(field(lines.next(), "prov_type"))) ||
            !(flags = parse_number(field(lines.next(), "flags"))) ||
            !(key_spec = parse_number(field(lines.next(), "key_spec")))) {
            return std::nullopt;
        }
        info.prov_type = *prov_type;
        info.flags = *flags;
        info.key_spec = *key_spec;
        entry.link = std::move(info);
    } else if (link != "no") {
        return std::nullopt;
    }
    if (!lines.take(kBegin) || !parse_base64(lines, &entry.der) || !lines.at_end()) {
        return std::nullopt;
    }
    return entry;
}

}  // namespace store
