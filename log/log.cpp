// The log front end: leveled messages to standard error and the log file.
#include "log/log.h"

#include <cstdio>
#include <string>

int g_log_level = 3;
int g_log_to_console = 0;
int g_log_to_file = 0;

void log_printf(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (g_log_to_file) {
        va_list copy;
        va_copy(copy, arguments);
        log_file_vprintf(format, copy);
        va_end(copy);
    }
    if (level <= g_log_level && g_log_to_console) {
        va_list copy;
        va_copy(copy, arguments);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (length >= 0) {
            std::string text(static_cast<std::size_t>(length) + 1, '\0');
            std::vsnprintf(text.data(), text.size(), format, arguments);
            text.back() = '\n';
            log_console_write(text);
        }
    }
    va_end(arguments);
}

void log_file_vprintf(const char* format, va_list arguments)
{
    // At most 8191 bytes of text reach the file; the rest is cut.
    char text[8192] = {};
    std::vsnprintf(text, sizeof text, format, arguments);
    log_file_line("%s", text);
}

void log_file_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    log_file_vprintf(format, arguments);
    va_end(arguments);
}
