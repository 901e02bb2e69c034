// pellomar-logread <keyfile> <logfile>: prints the text of an encrypted log
// file, byte for byte, to standard output.
#include <cstdio>

#include "log/log_keys.h"
#include "tools/logreader/binary_stdout.h"
#include "tools/logreader/logread.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "Usage: pellomar-logread <keyfile> <logfile>\n");
        return 2;
    }
    LogFileKeys keys;
    std::string problem;
    if (!read_log_keys(argv[1], keys, problem)) {
        std::fprintf(stderr, "pellomar-logread: key file '%s' %s\n", argv[1], problem.c_str());
        return 1;
    }
    std::string file;
    if (!read_log_file(argv[2], file, problem)) {
        std::fprintf(stderr, "pellomar-logread: log file '%s' %s\n", argv[2], problem.c_str());
        return 1;
    }
    std::string text;
    if (!decrypt_log(keys, file, text)) {
        std::fprintf(stderr,
                     "pellomar-logread: '%s' is not a log file: it does not start with \"Salted__\" and a salt\n",
                     argv[2]);
        return 1;
    }
    if (!log_salt_matches(keys, file)) {
        std::fprintf(stderr,
                     "pellomar-logread: warning: the salt of '%s' is not the key file's; "
                     "the log may have been written with other keys\n",
                     argv[2]);
    }
    set_stdout_binary();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
