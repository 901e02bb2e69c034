// The Linux servers' own cgroup v2 (server_cgroup_posix.h): made beside
// pellomar's where it is delegated, joined by each server, killed whole.
#include "supervisor/server_cgroup_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/clock.h"

namespace {

constexpr char kPrefix[] = "pellomar-servers-";
constexpr int kRemoveAttempts = 200;  // 5 ms apart: one second
constexpr unsigned kRemovePauseMs = 5;
// Names tried when "pellomar-servers-<pid>" is taken (a pellomar with the same
// pid in another pid namespace): "-2", "-3", ...
constexpr int kNameAttempts = 8;
constexpr int kMakeAttempts = 3;

// The mount point of the cgroup v2 hierarchy, from /proc/self/mountinfo.
std::string cgroup2_mount()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // id parent dev root mountpoint options ... - fstype source options
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, dev, root, mount_point;
        fields >> id >> parent >> dev >> root >> mount_point;
        return mount_point;
    }
    return {};
}

// Our cgroup v2 path, the "0::" line of /proc/self/cgroup.
std::string own_cgroup()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) == 0) {
            return line.substr(3);
        }
    }
    return {};
}

bool write_file(const std::string& path, const char* text)
{
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    const auto length = static_cast<ssize_t>(std::char_traits<char>::length(text));
    return write(fd.get(), text, static_cast<std::size_t>(length)) == length;
}

void kill_and_remove(const std::string& path)
{
    write_file(path + "/cgroup.kill", "1");
    for (int attempt = 0; attempt < kRemoveAttempts && rmdir(path.c_str()) != 0 && errno == EBUSY; ++attempt) {
        platform::sleep_ms(kRemovePauseMs);
    }
}

// A live pellomar holds an exclusive flock on the folder of its servers'
// cgroup for as long as it runs; the kernel lets it go however pellomar
// ends. A process id would not do: another pid namespace under the same
// cgroup reuses it. None when the folder cannot be opened.
UniqueFd open_folder(const std::string& path)
{
    return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The server cgroups of pellomars that have ended: no one holds their lock.
// The lock is held while one is killed and removed, so that a pellomar that
// has just made it and waits for its lock finds it gone.
void remove_stale(const std::string& parent)
{
    DIR* folder = opendir(parent.c_str());
    if (folder == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0) {
            continue;
        }
        std::string path = parent;
        path += '/';
        path += name;
        const UniqueFd fd = open_folder(path);
        if (fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            kill_and_remove(path);
        }
    }
    closedir(folder);
}

// Makes the cgroup at path and takes its lock; the locked folder, or none,
// with exists set when the name is taken (another pellomar's).
UniqueFd make_locked(const std::string& path, bool& exists)
{
    exists = false;
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        if (mkdir(path.c_str(), 0755) != 0) {
            exists = errno == EEXIST;
            return UniqueFd();
        }
        UniqueFd fd = open_folder(path);
        if (!fd.valid()) {
            return fd;
        }
        int locked;
        while ((locked = flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        // Another start may have judged it stale between the mkdir and the
        // lock, and removed it: then it is made again.
        struct stat held {
        }, now{};
        if (locked == 0 && fstat(fd.get(), &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino) {
            return fd;
        }
    }
    return UniqueFd();
}

}  // namespace

void ServerCgroup::kill_all() const
{
    if (!path_.empty()) {
        write_file(path_ + "/cgroup.kill", "1");
    }
}

void ServerCgroup::remove()
{
    if (path_.empty()) {
        return;
    }
    kill_and_remove(path_);
    path_.clear();
    procs_fd_.reset();
    lock_fd_.reset();
}

ServerCgroup make_server_cgroup()
{
    ServerCgroup group;
    const std::string mount = cgroup2_mount();
    const std::string own = own_cgroup();
    if (mount.empty() || own.empty()) {
        return group;
    }
    const std::string parent = mount + (own == "/" ? "" : own);
    // Delegated: the cgroup is ours (root may write everywhere, also into
    // the cgroups of units it does not own), and we may create below it
    // and move processes out of it.
    struct stat info {};
    if (stat(parent.c_str(), &info) != 0 || info.st_uid != geteuid() || access(parent.c_str(), W_OK) != 0 ||
        access((parent + "/cgroup.procs").c_str(), W_OK) != 0 || access((parent + "/cgroup.kill").c_str(), F_OK) != 0) {
        return group;
    }
    remove_stale(parent);
    const std::string base = parent + "/" + kPrefix + std::to_string(getpid());
    std::string path = base;
    bool exists = false;
    for (int name = 1; name <= kNameAttempts; ++name) {
        path = name == 1 ? base : base + "-" + std::to_string(name);
        group.lock_fd_ = make_locked(path, exists);
        if (!exists) {
            break;
        }
    }
    if (!group.lock_fd_.valid()) {
        return group;
    }
    group.procs_fd_.reset(open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!group.procs_fd_.valid() || access((path + "/cgroup.kill").c_str(), W_OK) != 0) {
        rmdir(path.c_str());
        group.procs_fd_.reset();
        group.lock_fd_.reset();
        return group;
    }
    group.path_ = path;
    return group;
}
