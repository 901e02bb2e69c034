// The ANSI code page of the Linux store: UTF-8, with every byte that is not
// part of valid UTF-8 read as its Latin-1 character, so that no input is
// refused and no byte is lost on the way in.
#include "certprop/cert_store.h"
#include "certprop/cert_store_posix_text.h"

namespace store {

namespace {

// The length of the valid UTF-8 sequence at text[at] (1 to 4) and its code
// point, or 0 when the bytes there do not form one.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t* code_point)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *code_point = value;
    return length;
}

}  // namespace

void append_utf16(std::u16string& out, char32_t code_point)
{
    if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
    } else {
        code_point -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | code_point >> 10));
        out.push_back(static_cast<char16_t>(0xDC00 | (code_point & 0x3FF)));
    }
}

std::size_t next_utf8_code_point(std::string_view text, std::size_t at, char32_t* code_point)
{
    return utf8_sequence(text, at, code_point);
}

std::size_t next_utf16_code_point(std::u16string_view text, std::size_t at, char32_t* code_point)
{
    const char16_t unit = text[at];
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
        *code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[at + 1] - 0xDC00);
        return 2;
    }
    *code_point = unit;
    return 1;
}

void append_utf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code_point >> 6));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | code_point >> 12));
        out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | code_point >> 18));
        out.push_back(static_cast<char>(0x80 | (code_point >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_surrogate(char32_t code_point)
{
    return code_point >= 0xD800 && code_point <= 0xDFFF;
}

std::u16string ansi_to_utf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text, at, &code_point);
        if (length == 0) {
            out.push_back(static_cast<unsigned char>(text[at]));  // Latin-1
            ++at;
        } else {
            append_utf16(out, code_point);
            at += length;
        }
    }
    return out;
}

// Valid UTF-8 always; a lone surrogate, which UTF-8 cannot carry, becomes
// '?' as an unmappable character does in a Windows code page.
std::string utf16_to_ansi(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point = 0;
        at += next_utf16_code_point(text, at, &code_point);
        append_utf8(out, is_surrogate(code_point) ? U'?' : code_point);
    }
    return out;
}

}  // namespace store
