#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/log_fixtures.h"
#include "tools/logreader/new_keys.h"

namespace {

// Sets the process's umask for the life of the scope.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

TEST(NewKeysPosix, TheFileIsTheOwnersAloneWhateverTheUmask)
{
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        const Umask scoped(mask);
        TempDir dir;
        const std::string path = dir.file("keys");
        std::string problem;
        ASSERT_TRUE(write_new_log_keys(path, problem)) << problem;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << std::oct << mask;
    }
}

TEST(NewKeysPosix, ASymbolicLinkInPlaceIsRefusedAndNotFollowed)
{
    TempDir dir;
    const std::string target = dir.file("elsewhere");
    const std::string path = dir.file("keys");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    std::string problem;
    EXPECT_FALSE(write_new_log_keys(path, problem));
    EXPECT_EQ(problem, "exists already; it is left as it is");
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

}  // namespace
