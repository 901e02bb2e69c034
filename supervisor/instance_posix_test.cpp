#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "supervisor/instance.h"
#include "testsupport/processes.h"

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

TEST(InstanceGuardPosix, AnUnusableLockFileLeavesTheSocket)
{
    setenv("PELLOMAR_LOCK_FILE", "/nonexistent-folder/pellomar.lock", 1);
    const std::string name = fresh_name();
    InstanceMutex handle;
    EXPECT_EQ(create_instance_mutex(name.c_str(), &handle), 0u);
    EXPECT_EQ(handle.lock_handle, -1);
    EXPECT_EQ(instance_code_in_other_process(name), kErrorAlreadyExists);
    release_instance(handle);
    setenv("PELLOMAR_LOCK_FILE", s_lock_file.c_str(), 1);
}

}  // namespace
