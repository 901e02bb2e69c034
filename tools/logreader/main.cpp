// pellomar-logread <keyfile> <logfile>: prints the text of an encrypted log
// file, byte for byte, to standard output.
// pellomar-logread --new-keys <keyfile>: writes a new key file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "log/log_keys.h"
#include "tools/logreader/binary_stdout.h"
#include "tools/logreader/logread.h"
#include "tools/logreader/new_keys.h"

namespace {

int new_keys(const char* path)
{
    std::string problem;
    if (!write_new_log_keys(path, problem)) {
        std::fprintf(stderr, "pellomar-logread: key file '%s' %s\n", path, problem.c_str());
        return 1;
    }
    std::printf("pellomar-logread: new log keys written to '%s'; keep that file apart from the logs\n", path);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--new-keys") == 0) {
        return new_keys(argv[2]);
    }
    if (argc != 3) {
        std::fprintf(stderr, "Usage: pellomar-logread <keyfile> <logfile>\n"
                             "       pellomar-logread --new-keys <keyfile>\n");
        return 2;
    }
    LogFileKeys keys;
    std::string problem;
    if (!read_log_keys(argv[1], keys, problem)) {
        std::fprintf(stderr, "pellomar-logread: key file '%s' %s\n", argv[1], problem.c_str());
        return 1;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "pellomar-logread: log file '%s' cannot be read\n", argv[2]);
        return 1;
    }
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
