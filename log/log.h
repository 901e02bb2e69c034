// The diagnostic log: leveled messages to standard error and one escaped
// line per message in the encrypted log file.
#pragma once

#include <cstdarg>
#include <string>

// Console threshold: a message goes to the console when its level is <= this.
extern int g_log_level;
// Non-zero: log_printf writes to standard error.
extern int g_log_to_console;
// Non-zero: log_printf writes to the log file.
extern int g_log_to_file;

// A message at a level (1 fatal start-up errors, 3 progress and errors,
// 5 detail): to the log file when file output is on, to standard error when
// console output is on and the level does not exceed g_log_level.
void log_printf(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Text to standard error as it stands, in order with the console lines of
// log_printf.
void log_console_write(const std::string& text);

// From now on console lines go through a bounded buffer that a thread of
// its own writes to standard error, so that a standard error that nobody
// reads holds up no caller. When the buffer is full, lines are dropped and
// counted, and the next line that gets in is preceded by one that says how
// many. At exit the buffer is given a short time to drain. Start-up calls it
// before the first console line.
void log_console_start_writer();

// Waits, for a short time at most, until the buffer has been written; for an
// end of the process that runs no exit handlers.
void log_console_flush();

// printf-style, to the log file only, whatever the level and the switches.
void log_file_vprintf(const char* format, va_list arguments);
void log_file_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// One log-file line in the log's own format language: %d %x %s %p %b %%
// (and their capitals); see log_line_format.h. To the file only, not gated.
void log_file_line(const char* format, ...);

// Names the key file of the log file, read at the first file line; until it
// is named, the program's path with ".logkeys" appended.
void log_set_key_file(const std::string& path);

// When no log file can be written because of the log's settings (the key
// file is missing or malformed, or the file name
// does not fit), logs one level-1 line that says so and why; otherwise
// nothing. Start-up calls it once console output is on.
void log_report_file_state();
