// pellomar-logread [--raw] <keyfile> <logfile>: prints the text of an
// encrypted log file, byte for byte, to standard output.
// pellomar-logread --new-keys <keyfile>: writes a new key file.
// Exit 0 on success, 1 on an error, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_keys.h"
#include "platform/text.h"
#include "tools/logreader/binary_stdout.h"
#include "tools/logreader/logread.h"
#include "tools/logreader/new_keys.h"

namespace {

constexpr int kUsage = 2;

const char kUsageLines[] = "usage: pellomar-logread [--raw] <keyfile> <logfile>\n"
                           "       pellomar-logread --new-keys <keyfile>\n";

const char kHelp[] = "Prints the text of an encrypted pellomar log file.\n"
                     "\n"
                     "  <keyfile> <logfile>      decrypt the log with the keys and print its text\n"
                     "  --raw                    print the decrypted bytes even when the keys do not fit\n"
                     "  --new-keys <keyfile>     write 80 random hexadecimal digits to a new key file (mode 0600)\n"
                     "  --help                   show this text\n"
                     "  --version                show the version\n";

int usage(const std::string& problem)
{
    std::fprintf(stderr, "pellomar-logread: %s\n%s", problem.c_str(), kUsageLines);
    return kUsage;
}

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

int print_log(const char* key_path, const char* log_path, bool raw)
{
    LogFileKeys keys;
    std::string problem;
    if (!read_log_keys(key_path, platform::FileOwners::anyone, keys, problem)) {
        std::fprintf(stderr, "pellomar-logread: key file '%s' %s\n", key_path, problem.c_str());
        return 1;
    }
    std::string file;
    if (!read_log_file(log_path, file, problem)) {
        std::fprintf(stderr, "pellomar-logread: log file '%s' %s\n", log_path, problem.c_str());
        return 1;
    }
    std::string text;
    if (!decrypt_log(keys, file, text)) {
        std::fprintf(stderr,
                     "pellomar-logread: '%s' is not a log file: it does not start with \"Salted__\" and a salt\n",
                     log_path);
        return 1;
    }
    if (!raw && !starts_as_a_log(text)) {
        std::fprintf(stderr,
                     "pellomar-logread: the key file '%s' does not fit '%s': its text does not start as a log "
                     "of pellomar does (--raw prints it all the same)\n",
                     key_path, log_path);
        return 1;
    }
    if (!log_salt_matches(keys, file)) {
        std::fprintf(stderr,
                     "pellomar-logread: warning: the salt of '%s' is not the key file's; "
                     "the log may have been written with other keys\n",
                     log_path);
    }
    set_stdout_binary();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
    const std::vector<std::string_view> args(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    if (args.size() == 1 && args[0] == "--help") {
        std::printf("%s%s", kUsageLines, kHelp);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("pellomar-logread %s\n", PELLOMAR_VERSION);
        return 0;
    }
    if (!args.empty() && args[0] == "--new-keys") {
        if (args.size() == 1) {
            return usage("option '--new-keys' needs a file");
        }
        if (args.size() > 2) {
            return usage("option '--new-keys' takes one file");
        }
        return new_keys(arguments[2].c_str());
    }
    const bool raw = !args.empty() && args[0] == "--raw";
    const std::size_t first = raw ? 1 : 0;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (args[i].starts_with("-") && args[i] != "-") {
            return usage("unknown option '" + std::string(args[i]) + "'");
        }
    }
    if (args.size() - first != 2) {
        return usage(args.empty() ? "no key file and log file" : "a key file and a log file are needed");
    }
    return print_log(arguments[first + 1].c_str(), arguments[first + 2].c_str(), raw);
}
