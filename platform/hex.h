// The value of a hexadecimal digit, for the readers of hex text (log keys,
// the Linux store's entries, the token's container names, the kit's state).
#pragma once

namespace platform {

// 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
constexpr int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The same for a text whose letters are all of one case: a letter of the
// other case is no digit there.
constexpr int lower_hex_digit(char c)
{
    return c >= 'A' && c <= 'F' ? -1 : hex_digit(c);
}
constexpr int upper_hex_digit(char c)
{
    return c >= 'a' && c <= 'f' ? -1 : hex_digit(c);
}

}  // namespace platform
