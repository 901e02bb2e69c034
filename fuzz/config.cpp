// libFuzzer target: one input is the whole configuration file.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "supervisor/config_internal.h"

// Walks the arguments the way the log's file line does, so that a text
// that is not NUL-terminated shows up under the address sanitizer.
void log_file_line(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] != '%' || p[1] == '\0') {
            continue;
        }
        ++p;
        if (*p == 's') {
            volatile std::size_t length = std::strlen(va_arg(arguments, const char*));
            (void)length;
        } else if (*p == 'd') {
            (void)va_arg(arguments, int);
        }
    }
    va_end(arguments);
}

// The rest of the log that the reader's file search uses: nothing to do here.
void log_printf(int, const char*, ...) {}
void log_set_key_file(const std::string&) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A long folder, so that joined paths can pass the 1023-character limit.
    static const std::string module_dir = "/opt/" + std::string(600, 'd') + "/";
    AppConfig config{};
    read_config_lines(std::string_view(reinterpret_cast<const char*>(data), size), module_dir.c_str(), config);
    // Every text field of the reader's own key table ends within its size.
    for (const ConfigKey& key : config_keys()) {
        if (key.text != nullptr && std::memchr(config.*key.text, '\0', kConfigFieldSize) == nullptr) {
            __builtin_trap();
        }
    }
    return 0;
}
