// UTF-8, the text of the program's strings, and UTF-16, the text of the wide
// Windows calls (for code that is Windows only).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Bytes that are not valid UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);

// A lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);

}  // namespace platform
