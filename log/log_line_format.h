// The log's own format language for one log-file line.
#pragma once

#include <span>
#include <string>

// Where the conversions of a line take their arguments from, in order.
class LogLineArguments {
public:
    virtual int next_int() = 0;
    virtual unsigned next_unsigned() = 0;
    // A NUL-terminated byte string.
    virtual const char* next_string() = 0;
    // A pointer to bytes, then an int count; empty when the count is zero or less.
    virtual std::span<const unsigned char> next_bytes() = 0;

protected:
    ~LogLineArguments() = default;
};

// Appends format rendered with the conversions %% %d %x %s %p %b (either
// case) to out. Bytes other than '%' pass unchanged, as does a '%' followed
// by any other character. A format that ends with a lone '%' (which callers
// do not write) ends with that '%'.
void log_format_line(std::string& out, const char* format, LogLineArguments& arguments);
