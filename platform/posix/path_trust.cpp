// Whether a file or a folder is decided by its user alone, on POSIX systems
// (platform/posix/path_trust.h).
#include "platform/posix/path_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

namespace {

std::string owner_text(uid_t owner)
{
    return "it belongs to another user (uid " + std::to_string(owner) + ")";
}

// Why users other than ours and root may change what st describes; empty
// when none can.
std::string others_may_change(const struct stat& st)
{
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        return owner_text(st.st_uid);
    }
    const bool root_sticky_folder = S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !root_sticky_folder) {
        return "group or others may write it";
    }
    return {};
}

// The first folder above path, up to "/", that others may change, with why.
std::string folders_others_can_change(std::string path)
{
    for (;;) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) {
            return {};
        }
        path.erase(slash == 0 ? 1 : slash);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return "its folder '" + path + "' cannot be looked at (" + std::strerror(errno) + ")";
        }
        const std::string problem = others_may_change(st);
        if (!problem.empty()) {
            return std::string("its folder '").append(path).append("' is not safe: ").append(problem);
        }
        if (path == "/") {
            return {};
        }
    }
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::string file_others_can_change(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    std::string problem = others_may_change(st);
    if (problem.empty()) {
        problem = folders_others_can_change(path);
    }
    if (problem.empty()) {
        // A link on the way leads elsewhere: those folders count too.
        const std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
        if (real == nullptr) {
            return std::strerror(errno);
        }
        if (real.get() != path) {
            problem = folders_others_can_change(real.get());
        }
    }
    return problem;
}

std::string folder_not_own(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        return "it is not a folder";
    }
    if (st.st_uid != geteuid()) {
        return owner_text(st.st_uid);
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        return "others may write it";
    }
    return {};
}

}  // namespace platform
