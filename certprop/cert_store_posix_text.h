// UTF-8 and UTF-16 steps shared by the Linux store's conversions and its
// entry format.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace store {

// The valid UTF-8 sequence at text[at]: its length (1 to 4) and code point,
// or 0 when the bytes there are not valid UTF-8. at < text.size().
std::size_t next_utf8_code_point(std::string_view text, std::size_t at, char32_t* code_point);

// The code point at text[at] and its length in units: a surrogate pair gives
// one code point, a lone surrogate comes back as itself. at < text.size().
std::size_t next_utf16_code_point(std::u16string_view text, std::size_t at, char32_t* code_point);

// code_point (not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// code_point (at most 0x10FFFF) as one or two UTF-16 units.
void append_utf16(std::u16string& out, char32_t code_point);

bool is_surrogate(char32_t code_point);

}  // namespace store
