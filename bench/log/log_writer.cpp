// Writes log lines of varying length, up to 9,000 bytes, to one log file
// until it is killed or has written the number of lines asked for; the
// process that kill_stress.py kills.
// Usage: log_writer <keyfile> <logfile> [lines]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "log/log.h"
#include "log/log_file_setup.h"
#include "log/log_keys.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "Usage: log_writer <keyfile> <logfile> [lines]\n");
        return 2;
    }
    LogFileKeys keys;
    std::string problem;
    if (!read_log_keys(argv[1], platform::FileOwners::anyone, keys, problem)) {
        std::fprintf(stderr, "log_writer: key file '%s' %s\n", argv[1], problem.c_str());
        return 1;
    }
    log_file_setup(argv[2], keys);
    const long lines = argc > 3 ? std::atol(argv[3]) : -1;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (long i = 0; lines < 0 || i < lines; ++i) {
        const int length = std::rand() % 9000;
        log_file_line("line %d, %d bytes: %s", static_cast<int>(i), length, std::string(length, 'x').c_str());
    }
    return 0;
}
