// The POSIX part of platform/paths.h: program file, folders and environment.
#include "platform/paths.h"
#include "platform/posix/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace platform {

std::string module_path()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string path_for_log(std::string_view path)
{
    return std::string(path);
}

std::string current_dir()
{
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) {
        return {};
    }
    return buf;
}

std::optional<std::string> get_env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value) {
        return std::nullopt;
    }
    return std::string(value);
}

// A reference is a name between two '%'. A known name is replaced by its
// value; an unknown or empty one is copied with both '%' and the scan goes
// on after the second; a '%' without a partner is copied with the rest.
bool expand_env(std::string_view text, std::size_t max_chars, std::string& out)
{
    std::string result;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('%', pos);
        if (open == std::string_view::npos) {
            result.append(text.substr(pos));
            break;
        }
        result.append(text.substr(pos, open - pos));
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            result.append(text.substr(open));
            break;
        }
        const std::string name(text.substr(open + 1, close - open - 1));
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            result.append(value);
        } else {
            result.append(text.substr(open, close - open + 1));
        }
        pos = close + 1;
    }
    if (result.size() > max_chars) {
        return false;
    }
    out = std::move(result);
    return true;
}

bool path_is_relative(std::string_view path)
{
    if (path.empty()) {
        return true;
    }
    return !(path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
}

bool path_is_full(std::string_view path)
{
    return path.starts_with('/');
}

std::string xdg_user_dir(const char* variable, std::string_view below_home)
{
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = getpwuid(geteuid());
        home = entry != nullptr && entry->pw_dir[0] == '/' ? entry->pw_dir : "/";
    }
    std::string folder = home;
    if (!folder.ends_with('/')) {
        folder += '/';
    }
    return folder.append(below_home);
}

bool is_superuser()
{
    return geteuid() == 0;
}

}  // namespace platform
