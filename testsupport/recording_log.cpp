/*
 * Implements the log functions over a list in memory. log_printf and log_file_printf both pass
 * their arguments to record, which formats the line, appends it under s_lock and then tells the
 * observer. Readers get copies made under the same lock, so other threads can go on logging while
 * a test looks at its list.
 */
#include "testsupport/recording_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log/log.h"

namespace {

std::mutex s_lock;
std::vector<LoggedLine> s_lines;
void (*s_observer)(const LoggedLine& line) = nullptr;

void record(int level, const char* format, va_list arguments)
{
    // Formatting uses up a va_list, so the length is measured on a copy and the original is kept
    // for the second pass.
    va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // The length leaves out the terminator: "%d" with 42 gives 2. A negative length, a format
    // error, starts from an empty text.
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    const LoggedLine line{level, text};
    void (*observer)(const LoggedLine&) = nullptr;
    {
        const std::lock_guard lock(s_lock);
        s_lines.push_back(line);
        observer = s_observer;
    }
    // Called after the lock is released, since an observer that calls logged_lines would otherwise
    // block on s_lock.
    if (observer != nullptr) {
        observer(line);
    }
}

}  // namespace

void log_printf(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    record(level, format, arguments);
    va_end(arguments);
}

void log_file_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    record(kFileLineLevel, format, arguments);
    va_end(arguments);
}

// The console is not recorded: nothing is buffered.
void log_console_flush() {}

std::vector<LoggedLine> logged_lines()
{
    const std::lock_guard lock(s_lock);
    return s_lines;
}

std::vector<std::string> log_texts(int level)
{
    std::vector<std::string> texts;
    for (const LoggedLine& line : logged_lines()) {
        if (line.level == level) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

void clear_logged_lines()
{
    const std::lock_guard lock(s_lock);
    s_lines.clear();
}

void set_log_observer(void (*observer)(const LoggedLine& line))
{
    const std::lock_guard lock(s_lock);
    s_observer = observer;
}
