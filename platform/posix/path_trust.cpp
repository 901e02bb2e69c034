// The POSIX walk that checks a path's owners and modes on descriptors, from
// "/" down, before the file at its end is used.
#include "platform/posix/path_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace platform {

namespace {

// Links followed in one walk before it gives up, as the kernel does.
constexpr int kMaxLinks = 40;

// The user whom the rules trust beside root, and its private group.
struct User {
    uid_t uid = 0;
    std::string name;  // empty when no account holds the id
    bool has_private_group = false;
    gid_t private_group = 0;
};

User this_user()
{
    User user;
    user.uid = geteuid();
    std::vector<char> buffer(65536);
    passwd account{};
    passwd* found = nullptr;
    if (getpwuid_r(user.uid, &account, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return user;
    }
    user.name = account.pw_name;
    std::vector<char> group_buffer(65536);
    group entry{};
    group* group_found = nullptr;
    if (getgrnam_r(user.name.c_str(), &entry, group_buffer.data(), group_buffer.size(), &group_found) != 0 ||
        group_found == nullptr) {
        return user;
    }
    for (char** member = entry.gr_mem; *member != nullptr; ++member) {
        if (user.name != *member) {
            return user;  // others belong to it
        }
    }
    user.has_private_group = true;
    user.private_group = entry.gr_gid;
    return user;
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// "belongs to another user ..." with the chown that gives it to the user.
std::string owner_problem(const User& user, const struct stat& st, const std::string& path, const char* chown)
{
    const std::string owner = user.name.empty() ? std::to_string(user.uid) : user.name;
    return "belongs to another user (uid " + std::to_string(st.st_uid) + "); fix: " + chown + " " + owner + " " +
           quoted(path);
}

// Why the file or folder that st describes, at path, does not pass; empty
// when it does. sticky_passes: a sticky folder of root passes whoever may
// write it.
std::string rule_problem(const User& user, const struct stat& st, const std::string& path, bool sticky_passes)
{
    if (st.st_uid != user.uid && st.st_uid != 0) {
        return "it " + owner_problem(user, st, path, "chown");
    }
    if (sticky_passes && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) {
        return {};
    }
    const bool private_group = user.has_private_group && st.st_gid == user.private_group;
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !private_group)) {
        return "group or others may write it; fix: chmod go-w " + quoted(path);
    }
    return {};
}

// The names between the slashes of path; empty ones are left out.
std::vector<std::string> names_of(const std::string& path)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        if (slash > start) {
            names.push_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    return names;
}

struct Walked {
    CheckedFile file;
    struct stat st {};
    std::string path;  // where the walk ended, with every link resolved
};

Walked fail(int error)
{
    Walked walked;
    walked.file.error = error;
    return walked;
}

Walked refuse(std::string refusal)
{
    Walked walked;
    walked.file.refusal = std::move(refusal);
    return walked;
}

// The walk of the header's comment. The last name is opened for reading
// (read) or with O_PATH, and checked by the caller.
Walked walk(const User& user, const std::string& path, bool read)
{
    std::string start = path;
    if (!path.starts_with('/')) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            return fail(errno);
        }
        start = std::string(cwd) + "/" + path;
    }
    // The names still to walk, the next one last.
    std::vector<std::string> ahead = names_of(start);
    std::reverse(ahead.begin(), ahead.end());
    std::vector<UniqueFd> folders;   // from "/" down to the one the walk is in
    std::vector<std::string> names;  // their names below "/"
    const auto folder_path = [&names] {
        std::string p;
        for (const std::string& n : names) {
            p += "/" + n;
        }
        return p.empty() ? std::string("/") : p;
    };
    const auto below = [&](const std::string& name) { return (names.empty() ? "" : folder_path()) + "/" + name; };
    const auto enter_root = [&]() -> std::string {
        folders.clear();
        names.clear();
        UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!root.valid() || fstat(root.get(), &st) != 0) {
            return "the folder '/' cannot be looked at";
        }
        std::string problem = rule_problem(user, st, "/", true);
        if (!problem.empty()) {
            return "its folder '/' is not safe: " + problem;
        }
        folders.push_back(std::move(root));
        return {};
    };
    std::string problem = enter_root();
    if (!problem.empty()) {
        return refuse(problem);
    }
    int links = 0;
    while (!ahead.empty()) {
        const std::string name = ahead.back();
        ahead.pop_back();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            // The folder above passed on the way down.
            if (folders.size() > 1) {
                folders.pop_back();
                names.pop_back();
            }
            continue;
        }
        const bool last = ahead.empty();
        const std::string here = below(name);
        const int at = folders.back().get();
        UniqueFd fd;
        if (last && read) {
            // O_NOFOLLOW: a link fails with ELOOP and is walked below.
            fd.reset(openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
            if (!fd.valid() && errno != ELOOP) {
                return fail(errno);
            }
        }
        if (!fd.valid()) {
            fd.reset(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        struct stat st {};
        if (!fd.valid() || fstat(fd.get(), &st) != 0) {
            return fail(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) {
                return fail(ELOOP);
            }
            if (st.st_uid != user.uid && st.st_uid != 0) {
                return refuse("the link '" + here + "' on its way " + owner_problem(user, st, here, "chown -h"));
            }
            char target[PATH_MAX];
            const ssize_t length = readlinkat(fd.get(), "", target, sizeof target - 1);
            if (length < 0) {
                return fail(errno);
            }
            const std::string to(target, static_cast<std::size_t>(length));
            std::vector<std::string> more = names_of(to);
            ahead.insert(ahead.end(), more.rbegin(), more.rend());
            if (to.starts_with('/')) {
                problem = enter_root();
                if (!problem.empty()) {
                    return refuse(problem);
                }
            }
            if (ahead.empty()) {
                // A link to "/" or to a folder above: the walk ends at a folder.
                ahead.push_back(".");
            }
            continue;
        }
        if (last) {
            Walked walked;
            walked.st = st;
            walked.path = here;
            walked.file.fd = std::move(fd);
            return walked;
        }
        if (!S_ISDIR(st.st_mode)) {
            return fail(ENOTDIR);
        }
        problem = rule_problem(user, st, here, true);
        if (!problem.empty()) {
            return refuse(std::string("its folder '").append(here).append("' is not safe: ").append(problem));
        }
        folders.push_back(std::move(fd));
        names.push_back(name);
    }
    // The path ended at a folder on the way ("/", "a/..").
    Walked walked;
    walked.path = folder_path();
    if (fstat(folders.back().get(), &walked.st) != 0) {
        return fail(errno);
    }
    walked.file.fd = std::move(folders.back());
    return walked;
}

}  // namespace

CheckedFile open_checked_file(const std::string& path, Opening how)
{
    const User user = this_user();
    Walked walked = walk(user, path, how == Opening::read);
    if (!walked.file.fd.valid()) {
        return std::move(walked.file);
    }
    CheckedFile refused;
    if (!S_ISREG(walked.st.st_mode)) {
        refused.refusal = "it is not a regular file";
        refused.not_regular = true;
        return refused;
    }
    refused.refusal = rule_problem(user, walked.st, walked.path, false);
    if (!refused.refusal.empty()) {
        return refused;
    }
    return std::move(walked.file);
}

std::string folder_not_safe(const std::string& path)
{
    const User user = this_user();
    const Walked walked = walk(user, path, false);
    if (!walked.file.fd.valid()) {
        // A folder that is missing is no one's; one that cannot be looked
        // at gets no file either.
        return walked.file.refusal;
    }
    if (!S_ISDIR(walked.st.st_mode)) {
        return "it is not a folder";
    }
    // Here the sticky bit helps nothing: others could make files in it.
    return rule_problem(user, walked.st, walked.path, false);
}

}  // namespace platform
