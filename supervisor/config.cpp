// Reading the configuration file into the settings: the search, the keys
// and their values, and the console and log lines about it.
#include "supervisor/config.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "supervisor/config_files.h"
#include "supervisor/config_internal.h"

AppConfig g_config;

namespace {

constexpr std::size_t kFieldMax = kConfigFieldSize - 1;  // 1023 characters and a NUL
constexpr std::size_t kValueMax = 511;
constexpr std::size_t kWordMax = 255;
constexpr std::size_t kLineSize = 1024;
// Large enough for any expansion the platform can make; only used to tell
// an expansion that is too long from one that fails.
constexpr std::size_t kExpansionProbeMax = 32767;
constexpr int kCtrlZ = 0x1A;

// The bytes of a configuration file, read as a text-mode stream reads them
// on Windows: CR LF comes out as LF, and a Ctrl+Z ends the file.
class TextReader {
public:
    explicit TextReader(std::string_view bytes) : bytes_(bytes) {}

    // The next character, or EOF.
    int get()
    {
        if (at_ >= bytes_.size() || bytes_[at_] == kCtrlZ) {
            return EOF;
        }
        const char c = bytes_[at_++];
        if (c == '\r' && at_ < bytes_.size() && bytes_[at_] == '\n') {
            ++at_;
            return '\n';
        }
        return static_cast<unsigned char>(c);
    }

    // Like fgets: at most size - 1 characters, the line feed kept when it
    // fits. False at the end.
    bool read_line(char* line, std::size_t size)
    {
        std::size_t n = 0;
        while (n + 1 < size) {
            const int c = get();
            if (c == EOF) {
                break;
            }
            line[n++] = static_cast<char>(c);
            if (c == '\n') {
                break;
            }
        }
        line[n] = '\0';
        return n > 0;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

void copy_field(std::string_view text, char (&field)[kConfigFieldSize])
{
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

// The value of a text key: the line begins with the key and '=', and the
// value runs up to the first tab, CR or LF, cut to 511 characters. Empty
// when the line does not hold the key with a value.
std::string_view text_value(std::string_view line, std::string_view key)
{
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') {
        return {};
    }
    std::string_view value = line.substr(key.size() + 1);
    value = value.substr(0, value.find_first_of("\t\r\n"));
    return value.substr(0, kValueMax);
}

// The first word after the key and '=', cut to 255 characters; empty when
// there is none.
std::string_view first_word(std::string_view line, std::string_view key)
{
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') {
        return {};
    }
    std::string_view rest = line.substr(key.size() + 1);
    std::size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        return {};
    }
    rest = rest.substr(start);
    return rest.substr(0, rest.find_first_of(kBlanks)).substr(0, kWordMax);
}

// The key's log lines are "read_config: " and its label, then the text of each line.
std::string key_line(const ConfigKey& key, std::string_view text)
{
    return "read_config: " + std::string(key.label) + std::string(text);
}

void set_path(const ConfigKey& key, std::string_view value, const char* module_dir, char (&field)[kConfigFieldSize])
{
    const std::string raw(value);
    log_file_line(key_line(key, " before expand='%s'").c_str(), raw.c_str());

    std::string expanded;
    if (!platform::expand_env(raw, kFieldMax, expanded)) {
        std::string probe;
        if (platform::expand_env(raw, kExpansionProbeMax, probe)) {
            log_file_line(key_line(key, " expands to more than 1023 characters: left empty").c_str());
            field[0] = '\0';
            return;
        }
        expanded = raw;
    }
    log_file_line(key_line(key, " after expand='%s'").c_str(), expanded.c_str());

    std::string full = expanded;
    if (!expanded.starts_with('/') && platform::path_is_relative(expanded)) {
        full = module_dir + expanded;
    }
    if (full.size() > kFieldMax) {
        log_file_line(key_line(key, " full path has more than 1023 characters: left empty").c_str());
        field[0] = '\0';
        return;
    }
    copy_field(full, field);
    log_file_line(key_line(key, " full path='%s'").c_str(), field);
}

void set_verbatim(const ConfigKey& key, std::string_view value, char (&field)[kConfigFieldSize])
{
    copy_field(value, field);
    log_file_line(key_line(key, "='%s'").c_str(), field);
}

void set_flag(const ConfigKey& key, std::string_view word, int& flag)
{
    const std::string text(word);
    log_file_line(key_line(key, " value: '%s'").c_str(), text.c_str());
    if (text.find("true") != std::string::npos) {
        flag = 1;
    }
    log_file_line(("read_config: read " + std::string(key.name) + "=%d").c_str(), flag);
}

// The keys in the order in which a line tries them; a line can hold only
// one of them, as each is followed by '='.
constexpr ConfigKey kConfigKeys[] = {
    {"vreaderpath", ConfigKeyKind::Path, "VREADER PATH", &AppConfig::vreaderpath, nullptr},
    {"altscard", ConfigKeyKind::Path, "ALTSCARD PATH", &AppConfig::altscard, nullptr},
    {"altscardservercmd", ConfigKeyKind::Verbatim, "ALTSCARD SERVER CMD", &AppConfig::altscardservercmd, nullptr},
    {"tclib", ConfigKeyKind::Path, "TC LIB PATH", &AppConfig::tclib, nullptr},
    {"tcservercmd", ConfigKeyKind::Verbatim, "TC SERVER CMD", &AppConfig::tcservercmd, nullptr},
    {"exitonsleep", ConfigKeyKind::Flag, "exitonsleep", nullptr, &AppConfig::exitonsleep},
    {"cspname", ConfigKeyKind::Verbatim, "CSP_NAME", &AppConfig::cspname, nullptr},
    {"p11export", ConfigKeyKind::Verbatim, "P11EXPORT", &AppConfig::p11export, nullptr},
};

// Applies the first key that the line holds with a value.
void apply_line(std::string_view line, const char* module_dir, AppConfig& config)
{
    for (const ConfigKey& key : kConfigKeys) {
        const bool flag = key.kind == ConfigKeyKind::Flag;
        const std::string_view value = flag ? first_word(line, key.name) : text_value(line, key.name);
        if (value.empty()) {
            continue;
        }
        switch (key.kind) {
        case ConfigKeyKind::Path:
            set_path(key, value, module_dir, config.*key.text);
            break;
        case ConfigKeyKind::Verbatim:
            set_verbatim(key, value, config.*key.text);
            break;
        case ConfigKeyKind::Flag:
            set_flag(key, value, config.*key.flag);
            break;
        }
        return;
    }
}

// A file that begins with the UTF-8 byte-order mark is UTF-8; any other is
// in the ANSI code page (UTF-8 on Linux). The file is read from its start
// either way: the mark stays before the first line's key, so that line
// matches none.
bool begins_with_utf8_mark(std::string_view bytes)
{
    return bytes.starts_with("\xEF\xBB\xBF");
}

// What the search for the configuration file found, for the console.
struct ConfigSearch {
    std::string first;                   // the first place tried
    std::string read;                    // the file read; empty when none opened
    std::vector<std::string> looked_at;  // each place tried, with why it was passed over
    std::vector<std::string> notes;      // lines for the console on every system: files not used, warnings
};
ConfigSearch s_config_search;

}  // namespace

void read_config_lines(std::string_view bytes, const char* module_dir, AppConfig& config)
{
    const bool utf8 = begins_with_utf8_mark(bytes);
    TextReader reader(bytes);
    char line[kLineSize];
    while (reader.read_line(line, sizeof line)) {
        const std::string text = utf8 ? std::string(line) : platform::ansi_to_utf8(line);
        log_file_line("read_config: log line: '%s'", text.c_str());
        apply_line(text, module_dir, config);
    }
}

void read_config_from(std::string_view program_path, const char* module_dir, AppConfig& config)
{
    const std::string program(program_path);
    if (program.empty() || program.size() > kProgramPathMax) {
        log_file_line("read_config: program path empty or longer than 511 characters: '%s'", program.c_str());
        return;
    }
    // The first place whose file may be used; the log's key file lies
    // beside it. The file lines come after, so that the first of them finds
    // its keys.
    const std::vector<std::string> candidates = config_file_candidates(program);
    ConfigSearch search;
    search.first = candidates.front();
    std::string text;
    for (const std::string& path : candidates) {
        std::string why, warning;
        const ConfigPlace place = read_config_file(path, text, why, warning);
        if (place == ConfigPlace::read) {
            search.read = path;
            if (!warning.empty()) {
                search.notes.push_back(warning);
            }
            break;
        }
        if (place == ConfigPlace::refused) {
            search.notes.push_back(
                std::string("read_config: configuration file '").append(path).append("' not used: ").append(why));
        }
        search.looked_at.push_back(std::string("'").append(path).append("' (").append(why).append(")"));
    }
    const bool found = !search.read.empty();
    log_set_key_file(key_file_to_read(found ? search.read : candidates.front()));
    for (const std::string& path : candidates) {
        log_file_line("read_config: reading configuration file: '%s'", path.c_str());
        if (path == search.read) {
            break;
        }
    }
    s_config_search = search;
    if (found) {
        read_config_lines(text, module_dir, config);
    }
}

std::vector<std::string> config_console_lines()
{
    std::vector<std::string> lines = s_config_search.notes;
    if (!s_config_search.read.empty()) {
        lines.push_back("read_config: configuration file '" + s_config_search.read + "' read");
        return lines;
    }
    const std::string hint = config_path_hint(s_config_search.first);
    if (!hint.empty()) {
        lines.push_back("read_config: the configuration file '" + s_config_search.first + "' does not open: " + hint);
    }
    std::string places;
    for (const std::string& place : s_config_search.looked_at) {
        places += (places.empty() ? "" : ", ") + place;
    }
    lines.push_back("read_config: no configuration file found; looked at " + places);
    return lines;
}

void report_config_file()
{
    for (const std::string& line : config_console_lines()) {
        log_printf(3, "%s", line.c_str());
    }
}

std::span<const ConfigKey> config_keys()
{
    return kConfigKeys;
}

void module_dir_from(std::string_view program_path, char* dir)
{
    std::memset(dir, 0, kConfigFieldSize);
    if (program_path.empty() || program_path.size() > kFieldMax) {
        return;
    }
    std::size_t separator = program_path.find_last_of("/\\");
    if (separator == std::string_view::npos || separator == 0) {
        return;
    }
    std::memcpy(dir, program_path.data(), separator + 1);
}

void get_module_dir(char* dir)
{
    module_dir_from(platform::module_path(), dir);
}

void read_config()
{
    char module_dir[kConfigFieldSize];
    get_module_dir(module_dir);
    read_config_from(platform::module_path(), module_dir, g_config);
}
