// One log-file line: prefix, the message in the log's own format, line feed.
#include <cstdarg>
#include <cstdio>

#include "log/log.h"
#include "log/log_file_internal.h"
#include "log/log_line_format.h"
#include "platform/clock.h"

namespace {

class VaArguments final : public LogLineArguments {
public:
    explicit VaArguments(va_list arguments) { va_copy(arguments_, arguments); }
    ~VaArguments() { va_end(arguments_); }
    VaArguments(const VaArguments&) = delete;
    VaArguments& operator=(const VaArguments&) = delete;

    int next_int() override { return va_arg(arguments_, int); }
    unsigned next_unsigned() override { return va_arg(arguments_, unsigned); }
    const char* next_string() override { return va_arg(arguments_, const char*); }
    std::span<const unsigned char> next_bytes() override
    {
        const auto* bytes = va_arg(arguments_, const unsigned char*);
        const int count = va_arg(arguments_, int);
        if (count <= 0) {
            return {};
        }
        return {bytes, static_cast<std::size_t>(count)};
    }

private:
    va_list arguments_;
};

void write_line(const char* format, va_list arguments)
{
    OpenLogFile file;
    if (!file.is_open()) {
        return;
    }
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "*[%04u,%08lld] ", static_cast<unsigned>(platform::thread_id()),
                  static_cast<long long>(platform::process_clock_ms() - file.start_ms()));
    std::string line;
    if (file.lost_lines() > 0) {
        char note[96];
        std::snprintf(note, sizeof note, "log_file_line: lines that could not be written before this one: %d\n",
                      file.lost_lines());
        line = prefix;
        line += note;
    }
    line += prefix;
    {
        VaArguments conversions(arguments);
        log_format_line(line, format, conversions);
    }
    line += '\n';
    file.write(line.data(), static_cast<int>(line.size()));
}

}  // namespace

void log_file_line(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    write_line(format, arguments);
    va_end(arguments);
    // After the lock is released: the console line goes through the log.
    log_report_file_off();
}
