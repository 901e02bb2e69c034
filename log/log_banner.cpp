// The banner at the start of a new log file.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "log/log_file_internal.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/version.h"

namespace {

// One byte is kept back, so the text holds at most 8191 characters.
constexpr std::size_t kBannerSize = 8192;

// Formats one line into a 512-byte line buffer and appends it, as far as the
// banner's 8192 bytes reach.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void append_line(std::string& banner, const char* format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    // The result is the untruncated length, which can exceed what the buffer holds.
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length <= 0) {
        return;
    }
    // Cannot wrap below zero, since no append takes the banner past 8191.
    const std::size_t room = kBannerSize - 1 - banner.size();
    // A 600-character line adds only its first 511 characters and so loses its line feed.
    banner.append(line, std::min({static_cast<std::size_t>(length), sizeof line - 1, room}));
}

void append_version_line(std::string& banner, const std::string& path)
{
    // Starts as zeros, which print as 0000.0000.0000.0000 if the lookup fills in nothing.
    std::uint16_t version[4] = {};
    platform::file_version(path, version);
    append_line(banner, "Version: %04d.%04d.%04d.%04d\n", version[0], version[1], version[2], version[3]);
}

}  // namespace

std::string log_banner()
{
    std::string banner;
    const std::string program = platform::module_path();
    const std::uint32_t pid = platform::process_id();
    const std::string shown = platform::path_for_log(program);
    append_line(banner, "Process: '%.259s' id=%lu(%08X)\n", shown.c_str(), static_cast<unsigned long>(pid),
                static_cast<unsigned>(pid));
    append_version_line(banner, program);
    append_line(banner, "Module: '%.259s'\n", shown.c_str());
    append_version_line(banner, program);
    append_line(banner, "Current Folder: '%.298s'\n", platform::path_for_log(platform::current_dir()).c_str());
    const platform::CalendarTime now = platform::system_time_utc();
    append_line(banner, "Date: %02d-%02d %02d.%02d.%02d\n", now.month, now.day, now.hour, now.minute, now.second);
    platform::OsVersion os;
    if (platform::os_version(os)) {
        append_line(banner, "OS Version: ver:%d.%02d, build:0x%08X platform-id:%d, CSDVersion:'%s'\n",
                    static_cast<int>(os.major), static_cast<int>(os.minor), static_cast<unsigned>(os.build),
                    static_cast<int>(os.platform_id), os.service_pack.c_str());
    }
    return banner;
}
