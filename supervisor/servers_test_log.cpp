/*
 * Keeps log output in memory: both print functions format their arguments through one helper,
 * which appends the prefixed line to a shared list that nothing here empties.
 */
#include "supervisor/servers_test_log.h"

#include <cstdarg>
#include <cstdio>

#include "log/log.h"

std::vector<std::string> g_test_log_lines;

namespace {

void record(const std::string& prefix, const char* format, va_list arguments)
{
    char text[1024];
    // Text beyond 1023 characters is cut, leaving room for the terminator.
    std::vsnprintf(text, sizeof text, format, arguments);
    g_test_log_lines.push_back(prefix + ": " + text);
}

}  // namespace

void log_printf(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    record(std::to_string(level), format, arguments);
    va_end(arguments);
}

void log_file_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    record("file", format, arguments);
    va_end(arguments);
}
