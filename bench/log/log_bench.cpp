// Writes 20,000 lines through log_printf to the encrypted log file, then
// the same lines in clear through a bare open-append-close per line, and
// prints the lines per second of both and their ratio.
// Usage: log_bench [lines] [folder]  (default folder: the temporary folder)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/log_file_setup.h"
#include "platform/clock.h"
#include "platform/unique_file.h"

namespace {

// The message of line i, the same for both runs.
std::string message(int i, int lines)
{
    char text[160];
    std::snprintf(text, sizeof text, "device_state_step: STATE_DEVICE_AVAILABLE:STATE_DEVICE_CONNECTING line %d of %d",
                  i, lines);
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
    const std::filesystem::path folder =
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
    const std::string pid = std::to_string(platform::process_id());
    const std::string encrypted = (folder / ("log_bench." + pid + ".log.bin")).string();
    const std::string clear = (folder / ("log_bench." + pid + ".txt")).string();

    // Keys of this run only.
    LogFileKeys keys;
    std::random_device random;
    for (std::uint8_t* field : {keys.key1, keys.key2, keys.key3, keys.iv, keys.salt}) {
        for (int i = 0; i < 8; ++i) {
            field[i] = static_cast<std::uint8_t>(random());
        }
    }
    log_file_setup(encrypted, keys);
    g_log_to_file = 1;

    const auto log_start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        log_printf(3, "%s", message(i, lines).c_str());
    }
    const double log_seconds = seconds_since(log_start);

    // The line text as the log writes it: prefix, message in quotes, line feed.
    std::vector<std::string> texts;
    for (int i = 0; i < lines; ++i) {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "*[%04u,%08lld] ", static_cast<unsigned>(platform::thread_id()),
                      static_cast<long long>(platform::process_clock_ms()));
        texts.push_back(prefix + ('"' + message(i, lines) + "\"\n"));
    }
    const auto bare_start = std::chrono::steady_clock::now();
    for (const std::string& text : texts) {
        UniqueFile file(std::fopen(clear.c_str(), "ab"));
        if (file) {
            std::fwrite(text.data(), 1, text.size(), file.get());
        }
    }
    const double bare_seconds = seconds_since(bare_start);

    const auto encrypted_size = std::filesystem::file_size(encrypted);
    const auto clear_size = std::filesystem::file_size(clear);
    std::filesystem::remove(encrypted);
    std::filesystem::remove(clear);

    const double log_rate = lines / log_seconds, bare_rate = lines / bare_seconds;
    std::printf("encrypted log (log_printf):  %d lines, %llu bytes, %.3f s, %.0f lines/s\n", lines,
                static_cast<unsigned long long>(encrypted_size), log_seconds, log_rate);
    std::printf("bare open-append-close:      %d lines, %llu bytes, %.3f s, %.0f lines/s\n", lines,
                static_cast<unsigned long long>(clear_size), bare_seconds, bare_rate);
    std::printf("ratio (encrypted / bare):    %.2f\n", log_rate / bare_rate);
    return 0;
}
