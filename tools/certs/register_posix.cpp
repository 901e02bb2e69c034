// pellomar-certs register and unregister: p11-kit's user module file and the
// module entry in the user's NSS databases, changed through modutil (run
// without a shell), with a record of what was added.
#include "tools/certs/register.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/paths.h"
#include "tools/certs/certs.h"

extern char** environ;

namespace {

constexpr char kModuleName[] = "pellomar";
constexpr char kModuleFileText[] =
    "# Written by pellomar-certs register: the token that pellomar exports while it is connected.\n"
    "module: p11-kit-client.so\n";
// The full path: NSS loads a bare library name from the linker's folders
// only, and p11-kit's modules are not among them.
constexpr char kClientModule[] = PELLOMAR_P11_MODULE_PATH "/p11-kit-client.so";
constexpr char kModuleRecord[] = "module-file ";
constexpr char kNssRecord[] = "nssdb ";

// $HOME when it is absolute, else the password database's home.
std::string home_folder()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = getpwuid(geteuid());
        home = entry != nullptr && entry->pw_dir[0] == '/' ? entry->pw_dir : "/";
    }
    std::string folder = home;
    while (folder.size() > 1 && folder.ends_with('/')) {
        folder.pop_back();
    }
    return folder;
}

std::string module_file_path()
{
    return platform::xdg_user_dir("XDG_CONFIG_HOME", ".config") + "/pkcs11/modules/pellomar.module";
}

std::string record_path()
{
    return platform::xdg_user_dir("XDG_DATA_HOME", ".local/share") + "/pellomar/registered";
}

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every missing folder of path, for this user only.
bool make_folders(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
    }
    struct stat status;
    return (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) && stat(path.c_str(), &status) == 0 &&
           S_ISDIR(status.st_mode);
}

// The text put in place whole: a temporary file beside it, then a rename.
bool write_file(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp-" + std::to_string(getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        file.close();
        if (!file) {
            unlink(temporary.c_str());
            return false;
        }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> read_record()
{
    std::vector<std::string> lines;
    std::istringstream text(read_file(record_path()).value_or(""));
    for (std::string line; std::getline(text, line);) {
        if (line.starts_with(kModuleRecord) || line.starts_with(kNssRecord)) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool write_record(const std::vector<std::string>& lines)
{
    if (lines.empty()) {
        return unlink(record_path().c_str()) == 0 || errno == ENOENT;
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    const std::string path = record_path();
    return make_folders(path.substr(0, path.rfind('/'))) && write_file(path, text);
}

// modutil with these arguments, its input and its chatter on the null
// device, its errors on ours; true when it succeeded.
bool run_modutil(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words{"modutil"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    words.emplace_back("-force");  // no questions: standard input is no terminal
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "modutil", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "pellomar-certs: modutil cannot be run (%s); it comes with the package libnss3-tools\n",
                     std::strerror(error));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One module entry of an NSS database's pkcs11.txt.
struct NssModule {
    std::string name;
    std::string library;
};

std::optional<std::vector<NssModule>> nss_modules(const std::string& database)
{
    const std::optional<std::string> text = read_file(database + "/pkcs11.txt");
    if (!text) {
        return std::nullopt;
    }
    std::vector<NssModule> modules;
    std::istringstream lines(*text);
    NssModule current;
    bool any = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("library=")) {
            if (any) {
                modules.push_back(current);
            }
            current = NssModule{"", line.substr(8)};
            any = true;
        } else if (line.starts_with("name=")) {
            current.name = line.substr(5);
        }
    }
    if (any) {
        modules.push_back(current);
    }
    return modules;
}

bool is_client_module(const NssModule& module)
{
    return module.library == kClientModule || module.library.ends_with("/p11-kit-client.so") ||
           module.library == "p11-kit-client.so";
}

bool is_ours(const NssModule& module)
{
    return module.name == kModuleName && is_client_module(module);
}

bool process_alive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// A Firefox profile in use: its .parentlock locked by another process, or
// its lock link naming a process that lives.
bool profile_in_use(const std::string& profile)
{
    const int fd = open((profile + "/.parentlock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        const bool locked = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        close(fd);
        if (locked) {
            return true;
        }
    }
    char target[256];
    const ssize_t length = readlink((profile + "/lock").c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return false;
    }
    const std::string text(target, static_cast<std::size_t>(length));
    const std::size_t plus = text.rfind('+');
    return plus != std::string::npos && process_alive(static_cast<pid_t>(std::atol(text.c_str() + plus + 1)));
}

bool is_folder(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_file(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The Firefox profiles that have a database of the current format.
std::vector<std::string> firefox_profiles()
{
    std::vector<std::string> profiles;
    const std::string root = home_folder() + "/.mozilla/firefox";
    DIR* listing = opendir(root.c_str());
    if (listing == nullptr) {
        return profiles;
    }
    while (const dirent* item = readdir(listing)) {
        const std::string name = item->d_name;
        std::string profile = root;
        profile.append("/").append(name);
        if (name != "." && name != ".." && is_folder(profile) && is_file(profile + "/cert9.db")) {
            profiles.push_back(profile);
        }
    }
    closedir(listing);
    std::sort(profiles.begin(), profiles.end());
    return profiles;
}

void add_record(std::vector<std::string>& record, const std::string& line)
{
    if (std::find(record.begin(), record.end(), line) == record.end()) {
        record.push_back(line);
    }
}

bool register_module_file(std::vector<std::string>& record, std::FILE* out)
{
    const std::string path = module_file_path();
    const std::optional<std::string> existing = read_file(path);
    if (existing && *existing != kModuleFileText) {
        std::fprintf(stderr, "pellomar-certs: '%s' is someone else's; it is left as it is\n", path.c_str());
        return true;
    }
    if (!existing) {
        if (!make_folders(path.substr(0, path.rfind('/'))) || !write_file(path, kModuleFileText)) {
            std::fprintf(stderr, "pellomar-certs: cannot write '%s': %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        std::fprintf(out, "added %s\n", path.c_str());
    }
    add_record(record, kModuleRecord + path);
    return true;
}

// Adds the module to one database; false on a failure.
bool register_database(const std::string& database, bool firefox, std::vector<std::string>& record, std::FILE* out)
{
    if (firefox && profile_in_use(database)) {
        std::fprintf(stderr,
                     "pellomar-certs: warning: the Firefox profile '%s' is in use; it is left as it is: close "
                     "Firefox and run pellomar-certs register again\n",
                     database.c_str());
        return true;
    }
    const std::optional<std::vector<NssModule>> modules = nss_modules(database);
    if (!modules) {
        std::fprintf(stderr, "pellomar-certs: '%s/pkcs11.txt' cannot be read; the database is left as it is\n",
                     database.c_str());
        return false;
    }
    for (const NssModule& module : *modules) {
        if (is_ours(module)) {
            add_record(record, kNssRecord + database);
            return true;
        }
        if (module.name == kModuleName || is_client_module(module)) {
            std::fprintf(stderr, "pellomar-certs: '%s' already has the module '%s' (%s); it is left as it is\n",
                         database.c_str(), module.name.c_str(), module.library.c_str());
            return true;
        }
    }
    if (!run_modutil({"-add", kModuleName, "-libfile", kClientModule, "-dbdir", "sql:" + database})) {
        std::fprintf(stderr, "pellomar-certs: modutil could not add the module to '%s'\n", database.c_str());
        return false;
    }
    std::fprintf(out, "added the module %s to %s\n", kModuleName, database.c_str());
    add_record(record, kNssRecord + database);
    return true;
}

// ~/.pki/nssdb, made as Chrome makes it when it is missing.
bool chrome_database(std::string* database, std::FILE* out)
{
    *database = home_folder() + "/.pki/nssdb";
    if (is_file(*database + "/pkcs11.txt")) {
        return true;
    }
    if (!make_folders(*database) || !run_modutil({"-create", "-dbdir", "sql:" + *database})) {
        std::fprintf(stderr, "pellomar-certs: cannot make the NSS database '%s'\n", database->c_str());
        return false;
    }
    std::fprintf(out, "made the NSS database %s\n", database->c_str());
    return true;
}

}  // namespace

int certs_register(std::FILE* out)
{
    if (geteuid() == 0) {
        std::fprintf(stderr, "pellomar-certs: warning: p11-kit reads no user module file in a program that runs as "
                             "root, so programs run as root do not find the token through p11-kit\n");
    }
    if (access(kClientModule, R_OK) != 0) {
        std::fprintf(stderr, "pellomar-certs: '%s' is missing; it comes with the package p11-kit-modules\n",
                     kClientModule);
        return kCertsFailed;
    }
    std::vector<std::string> record = read_record();
    bool ok = register_module_file(record, out);
    std::string chrome;
    if (chrome_database(&chrome, out)) {
        ok = register_database(chrome, false, record, out) && ok;
    } else {
        ok = false;
    }
    for (const std::string& profile : firefox_profiles()) {
        ok = register_database(profile, true, record, out) && ok;
    }
    if (!write_record(record)) {
        std::fprintf(stderr, "pellomar-certs: cannot write the record '%s': %s\n", record_path().c_str(),
                     std::strerror(errno));
        ok = false;
    }
    return ok ? kCertsOk : kCertsFailed;
}

int certs_unregister(std::FILE* out)
{
    bool ok = true;
    std::vector<std::string> kept;
    for (const std::string& line : read_record()) {
        if (line.starts_with(kModuleRecord)) {
            const std::string path = line.substr(std::strlen(kModuleRecord));
            const std::optional<std::string> text = read_file(path);
            if (text && *text != kModuleFileText) {
                std::fprintf(stderr, "pellomar-certs: '%s' was changed since; it is left as it is\n", path.c_str());
            } else if (text && unlink(path.c_str()) != 0) {
                std::fprintf(stderr, "pellomar-certs: cannot remove '%s': %s\n", path.c_str(), std::strerror(errno));
                kept.push_back(line);
                ok = false;
            } else if (text) {
                std::fprintf(out, "removed %s\n", path.c_str());
            }
            continue;
        }
        const std::string database = line.substr(std::strlen(kNssRecord));
        const std::optional<std::vector<NssModule>> modules = nss_modules(database);
        if (!modules || std::none_of(modules->begin(), modules->end(), is_ours)) {
            continue;  // the database or our module in it is gone already
        }
        if (profile_in_use(database)) {
            std::fprintf(stderr,
                         "pellomar-certs: warning: the Firefox profile '%s' is in use; it is left as it is: close "
                         "Firefox and run pellomar-certs unregister again\n",
                         database.c_str());
            kept.push_back(line);
            continue;
        }
        if (!run_modutil({"-delete", kModuleName, "-dbdir", "sql:" + database})) {
            std::fprintf(stderr, "pellomar-certs: modutil could not remove the module from '%s'\n", database.c_str());
            kept.push_back(line);
            ok = false;
            continue;
        }
        std::fprintf(out, "removed the module %s from %s\n", kModuleName, database.c_str());
    }
    if (!write_record(kept)) {
        std::fprintf(stderr, "pellomar-certs: cannot write the record '%s': %s\n", record_path().c_str(),
                     std::strerror(errno));
        ok = false;
    }
    return ok ? kCertsOk : kCertsFailed;
}
