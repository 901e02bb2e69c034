#include "tools/logreader/logread.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/log_file_setup.h"
#include "testsupport/log_fixtures.h"

namespace {

TEST(LogRead, DecryptsWholeAndPartialBlocks)
{
    const std::string text = "Log file initialized...Process: '\xe9'\n*[0001,00000000] \"\\x0a\"\n";
    for (std::size_t size = 0; size <= text.size(); ++size) {
        const std::string plain = text.substr(0, size);
        std::string read;
        ASSERT_TRUE(decrypt_log(kTestKeys, log_header(kTestKeys) + cfb64_encrypt(kTestKeys, plain), read));
        EXPECT_EQ(plain, read) << size;
    }
}

TEST(LogRead, ReadsWhatTheLogWrote)
{
    TempDir dir;
    const std::string path = dir.file("written.log.bin");
    log_file_setup(path, kTestKeys);
    log_file_line("one %s", "two");
    const std::string file = read_file(path);
    std::string read;
    ASSERT_TRUE(decrypt_log(kTestKeys, file, read));
    EXPECT_EQ(log_text(path), read);
    EXPECT_TRUE(read.ends_with("] one \"two\"\n")) << read;
    EXPECT_TRUE(log_salt_matches(kTestKeys, file));
}

TEST(LogRead, RefusesWhatIsNoLogFile)
{
    const std::string header = log_header(kTestKeys);
    std::string read;
    for (const std::string& file :
         {std::string(), header.substr(0, 15), "Salted_!" + header.substr(8), std::string(20, 'x')}) {
        EXPECT_FALSE(decrypt_log(kTestKeys, file, read)) << file;
    }
    LogFileKeys other = kTestKeys;
    other.salt[7] ^= 1;
    EXPECT_TRUE(decrypt_log(other, header, read));
    EXPECT_FALSE(log_salt_matches(other, header));
}

TEST(LogRead, ReadsOnlyARegularFile)
{
    TempDir dir;
    const std::string path = dir.file("some.log.bin");
    write_file(path, log_header(kTestKeys) + "abc");
    std::string bytes, problem;
    ASSERT_TRUE(read_log_file(path, bytes, problem)) << problem;
    EXPECT_EQ(log_header(kTestKeys) + "abc", bytes);
    EXPECT_FALSE(read_log_file(dir.path().string(), bytes, problem));
    EXPECT_EQ("is not a regular file", problem);
    EXPECT_FALSE(read_log_file(dir.file("missing"), bytes, problem));
    EXPECT_TRUE(problem.starts_with("cannot be read")) << problem;
}

}  // namespace
