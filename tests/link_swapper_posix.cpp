// The attacker of a configuration file's link, for e2e_trust: run as root in
// a private mount namespace (unshare --mount),
//
//     pm-link-swapper FOLDER UID
//
// mounts a tmpfs on FOLDER (a configuration home) and makes there
// FOLDER/good.conf (root's), FOLDER/other.conf (UID's, as long as a
// configuration may be, so that reading it takes a while), and in
// FOLDER/pellomar, a folder of root's with the sticky bit that the group UID
// may write (mode 1775, where the kernel's link protection does not apply),
// pellomar.conf: a link of UID's to other.conf. The moment other.conf is
// opened (inotify IN_OPEN) the link is re-pointed to good.conf with one
// rename, as a checker that looks at the name after the reading then sees.
// Standard input takes lines: "reset" points the link to other.conf again
// (answered "ready"), "opens" is answered with the number of opens of
// other.conf so far. The first line written is "mounted".
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::exit(1);
}

void write_file(const std::string& path, const char* text, uid_t owner)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr || std::fputs(text, file) < 0 || std::fclose(file) != 0 || chmod(path.c_str(), 0644) != 0 ||
        chown(path.c_str(), owner, owner) != 0) {
        fail(path.c_str());
    }
}

// A link of the user's at name to target.
void make_link(const std::string& target, const std::string& name, uid_t owner)
{
    unlink(name.c_str());
    if (symlink(target.c_str(), name.c_str()) != 0 || lchown(name.c_str(), owner, owner) != 0) {
        fail(name.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pm-link-swapper FOLDER UID\n");
        return 2;
    }
    const std::string folder = argv[1];
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (mount("pm-e2e", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        fail("mount");
    }
    const std::string links = folder + "/pellomar";
    if (mkdir(links.c_str(), 0755) != 0 || chown(links.c_str(), 0, uid) != 0 || chmod(links.c_str(), 01775) != 0) {
        fail(links.c_str());
    }
    const std::string good = folder + "/good.conf";
    const std::string other = folder + "/other.conf";
    write_file(good, "altscard=/nonexistent/pm-e2e/good/libgood.so\n", 0);
    // Near the largest file that is read: its reading takes a while.
    const std::string padding(60000, '\n');
    write_file(other, ("altscard=/nonexistent/pm-e2e/other/libother.so" + padding).c_str(), uid);
    const std::string link = links + "/pellomar.conf";
    const std::string to_good = links + "/.to-good";
    const auto reset = [&] {
        make_link(other, link, uid);
        make_link(good, to_good, uid);  // ready for the one rename
    };
    reset();
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, other.c_str(), IN_OPEN) < 0) {
        fail("inotify");
    }
    unsigned opens = 0;
    std::printf("mounted\n");
    std::fflush(stdout);
    pollfd waits[2] = {{watch, POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            fail("poll");
        }
        if ((waits[0].revents & POLLIN) != 0) {
            char events[4096];
            const ssize_t got = read(watch, events, sizeof events);
            rename(to_good.c_str(), link.c_str());
            // No names: the watch is on the file itself.
            opens += got > 0 ? static_cast<unsigned>(got) / sizeof(inotify_event) : 0;
        }
        if ((waits[1].revents & (POLLIN | POLLHUP)) != 0) {
            char line[64];
            if (std::fgets(line, sizeof line, stdin) == nullptr) {
                return 0;
            }
            if (std::string(line) == "reset\n") {
                reset();
                std::printf("ready\n");
            } else if (std::string(line) == "opens\n") {
                std::printf("%u\n", opens);
            }
            std::fflush(stdout);
        }
    }
}
