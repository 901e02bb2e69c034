#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "supervisor/instance.h"
#include "testsupport/processes.h"
#include "testsupport/recording_log.h"

namespace {

// Every guard of this test process locks a file of its own, never the
// machine's.
const std::string s_lock_file = "/tmp/instance_test-" + std::to_string(getpid()) + ".lock";
[[maybe_unused]] const int s_lock_env = setenv("PELLOMAR_LOCK_FILE", s_lock_file.c_str(), 1);

std::string fresh_name()
{
    return "{instance-lock-test-" + std::to_string(std::random_device{}()) + "}";
}

// Another pellomar elsewhere (another network namespace: another socket
// name) holding the lock file is another instance.
TEST(InstanceGuardPosix, TheLockFileAloneIsTheGuard)
{
    const int fd = open(s_lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(instance_code_in_other_process(fresh_name()), kErrorAlreadyExists);
    close(fd);
    EXPECT_EQ(instance_code_in_other_process(fresh_name()), 0u);
    unlink(s_lock_file.c_str());
}

struct UnusableLockFile {
    const char* name;
    std::string path;
    void (*make)(const std::string& path);
    const char* why;
    bool needs_root;
};

// A lock file that cannot be used leaves the socket as the guard, and a
// console line says so: a link or another user's file there, as one could
// plant in /run/lock, must not turn the guard across namespaces off unseen.
TEST(InstanceGuardPosix, AnUnusableLockFileLeavesTheSocketAndIsSaid)
{
    const std::string base = "/tmp/instance_test-" + std::to_string(getpid());
    const UnusableLockFile cases[] = {
        {"missing folder", "/nonexistent-folder/pellomar.lock", [](const std::string&) {},
         "(No such file or directory)", false},
        {"symbolic link", base + ".link",
         [](const std::string& path) { ASSERT_EQ(0, symlink(s_lock_file.c_str(), path.c_str())); },
         "(it is a symbolic link)", false},
        {"another user's file", base + ".foreign",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             close(fd);
             ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
         },
         "(it belongs to another user)", true},
    };
    for (const UnusableLockFile& c : cases) {
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped '%s': changing a file's owner needs root\n", c.name);
            continue;
        }
        unlink(c.path.c_str());
        c.make(c.path);
        setenv("PELLOMAR_LOCK_FILE", c.path.c_str(), 1);
        clear_logged_lines();
        const std::string name = fresh_name();
        InstanceMutex handle;
        EXPECT_EQ(create_instance_mutex(name.c_str(), &handle), 0u) << c.name;
        EXPECT_EQ(handle.lock_handle, -1) << c.name;
        const std::vector<std::string> lines = log_texts(3);
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ("create_instance_mutex: the lock file '" + c.path + "' is not used " + c.why +
                      "; only the socket guards against another instance",
                  lines[0])
            << c.name;
        EXPECT_EQ(instance_code_in_other_process(name), kErrorAlreadyExists) << c.name;
        release_instance(handle);
        unlink(c.path.c_str());
    }
    setenv("PELLOMAR_LOCK_FILE", s_lock_file.c_str(), 1);
}

}  // namespace
