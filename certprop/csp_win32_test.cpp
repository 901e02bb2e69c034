// The CryptoAPI provider calls against the kit's CSP (vcsp.dll, registered
// as "Pellomar Kit CSP" in the test prefix by scripts/wine-env.sh), which
// presents the token that the state file below describes.
#include "certprop/csp.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

constexpr char kKitCsp[] = "Pellomar Kit CSP";
// Ends in a backslash so that a container name can be appended directly, giving \\.\VSCard Reader
// 0\c1 for c1. Used alone, it names the reader without a container.
constexpr char kReader[] = "\\\\.\\VSCard Reader 0\\";
// The same five bytes that KeysAndTheirCertificates puts on the token as hex:3003020107. None of
// them is NUL, which would cut the string short here.
const std::string kCert = "\x30\x03\x02\x01\x07";  // any bytes will do

// Points VSCARD_STATE at a file of this process's own; a test that needs a token calls write_state
// before it acquires a context.
class CspTest : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = std::filesystem::temp_directory_path() /
                ("pm-csp-test-" + std::to_string(GetCurrentProcessId()) + ".state");
        SetEnvironmentVariableA("VSCARD_STATE", path_.string().c_str());
    }

    void TearDown() override
    {
        // nullptr deletes the variable, so nothing later in this process is pointed at the removed
        // file.
        SetEnvironmentVariableA("VSCARD_STATE", nullptr);
        std::filesystem::remove(path_);
    }

    // Replaces the whole file, so a test can call it again for another token state. The stream is
    // a temporary, closed at the end of the statement and so before the provider call that
    // follows.
    void write_state(const std::string& lines)
    {
        std::ofstream(path_, std::ios::binary) << "readers=VSCard Reader 0|VSCard Reader 1\n" << lines;
    }

    // The names that the enumeration context of the reader lists.
    std::vector<std::string> names(std::uint32_t* last = nullptr)
    {
        std::vector<std::string> found;
        csp::Context context = csp::acquire_context(kReader, kKitCsp, csp::kProvRsaFull, csp::kVerifyContextSilent);
        EXPECT_NE(context, csp::Context{}) << std::hex << csp::last_error();
        // kEnumFirst starts the listing and 0 asks for the next name. The loop ends on any
        // failure, not just at the end of the list; the caller tells the two apart by *last.
        for (std::uint32_t flags = csp::kEnumFirst;; flags = 0) {
            unsigned char name[1024] = {};
            std::uint32_t length = sizeof name;
            if (!csp::enum_containers(context, name, &length, flags)) {
                // Read before release_context, which may set an error of its own.
                if (last) {
                    *last = csp::last_error();
                }
                break;
            }
            found.emplace_back(reinterpret_cast<char*>(name));
        }
        csp::release_context(context, 0);
        return found;
    }

    std::filesystem::path path_;
};

TEST_F(CspTest, ContainersAreListedInOrderUntilNoMoreItems)
{
    write_state("card=present\ncontainer1=first\ncontainer2=second \xC3\xA9\ncontainer3=third\n");
    std::uint32_t last = 0;
    EXPECT_EQ(names(&last), (std::vector<std::string>{"first", "second \xC3\xA9", "third"}));
    EXPECT_EQ(last, csp::kErrorNoMoreItems);
}

TEST_F(CspTest, ShortBufferAndLengthQuery)
{
    write_state("card=present\ncontainer1=abc\ncontainer2=longer name\n");
    csp::Context context = csp::acquire_context(nullptr, kKitCsp, csp::kProvRsaFull, csp::kVerifyContextSilent);
    ASSERT_NE(context, csp::Context{}) << std::hex << csp::last_error();
    std::uint32_t length = 0;
    // A null buffer asks only for the length and uses up no name: the later calls with flag 0
    // still start at "abc".
    ASSERT_TRUE(csp::enum_containers(context, nullptr, &length, csp::kEnumFirst));
    EXPECT_EQ(length, 12u);  // the longest name and its NUL
    unsigned char name[16] = {};
    // One byte short, as "abc" and its NUL take 4. The failure reports that 4 and leaves the
    // listing where it was, so the retry with 16 bytes gets "abc" and not the second name.
    length = 3;
    EXPECT_FALSE(csp::enum_containers(context, name, &length, 0));
    EXPECT_EQ(csp::last_error(), csp::kErrorMoreData);
    EXPECT_EQ(length, 4u);
    length = sizeof name;
    ASSERT_TRUE(csp::enum_containers(context, name, &length, 0));
    EXPECT_STREQ(reinterpret_cast<char*>(name), "abc");
    EXPECT_EQ(length, 4u);
    csp::release_context(context, 0);
}

TEST_F(CspTest, AcquireFailures)
{
    struct Case {
        const char* state;
        const char* container;
        std::uint32_t error;
    };
    // Reader 1 is in the state file's list, yet gives the same error as a reader that is not. The
    // last case has a valid reader and card and fails on the container alone.
    const Case cases[] = {
        {"card=absent\n", kReader, csp::kScardNoSmartcard},
        {"card=present\n", "\\\\.\\VSCard Reader 1\\", csp::kScardUnknownReader},
        {"card=present\n", "\\\\.\\No Such Reader\\", csp::kScardUnknownReader},
        {"card=present\ncontainer1=c1\n", "\\\\.\\VSCard Reader 0\\c2", csp::kNteBadKeyset},
    };
    for (const Case& c : cases) {
        write_state(c.state);
        EXPECT_EQ(csp::acquire_context(c.container, kKitCsp, csp::kProvRsaFull, csp::kVerifyContextSilent),
                  csp::Context{})
            << c.container;
        EXPECT_EQ(csp::last_error(), c.error) << c.container;
    }
}

TEST_F(CspTest, UnknownProvider)
{
    EXPECT_EQ(csp::acquire_context(kReader, "No Such CSP", csp::kProvRsaFull, csp::kVerifyContextSilent),
              csp::Context{});
    EXPECT_EQ(csp::last_error(), csp::kNteKeysetNotDef);
}

// names() expects the acquire to succeed, so a card in use must still give a context. kNteFail
// instead of kErrorNoMoreItems separates this empty result from a token without containers.
TEST_F(CspTest, FailingEnumerationFailsAtOnce)
{
    write_state("card=inuse\nenum_fail=1\ncontainer1=c1\n");
    std::uint32_t last = 0;
    EXPECT_TRUE(names(&last).empty());
    EXPECT_EQ(last, csp::kNteFail);
}

TEST_F(CspTest, KeysAndTheirCertificates)
{
    write_state("card=present\ncontainer1=c1\ncontainer1.exchange=hex:3003020107\ncontainer2=c2\n"
                "container2.signature=nocert\ncontainer3=c3\ncontainer3.exchange=readfail\n"
                "container4=c4\ncontainer4.signature=huge\n");
    struct Case {
        const char* container;
        std::uint32_t spec;
        std::uint32_t missing_spec;  // a spec that gives no key
        bool length_ok;
        std::uint32_t length;
        std::uint32_t error;  // of the failing query or read
    };
    // c1 reads back in full. c2 has a key without a certificate, so the length query itself fails.
    // c3 and c4 answer the query but fail the read.
    const Case cases[] = {
        {"c1", csp::kAtKeyExchange, csp::kAtSignature, true, 5, 0},
        {"c2", csp::kAtSignature, csp::kAtKeyExchange, false, 0, csp::kScardNoSuchCertificate},
        {"c3", csp::kAtKeyExchange, csp::kAtSignature, true, 1024, csp::kNteFail},
        {"c4", csp::kAtSignature, csp::kAtKeyExchange, true, 0xFFFFFFFF, csp::kNteFail},
    };
    for (const Case& c : cases) {
        const std::string full = std::string(kReader) + c.container;
        csp::Context context =
            csp::acquire_context(full.c_str(), kKitCsp, csp::kProvRsaFull, csp::kVerifyContextSilent);
        ASSERT_NE(context, csp::Context{}) << c.container << std::hex << csp::last_error();
        EXPECT_EQ(csp::get_user_key(context, c.missing_spec), csp::Key{}) << c.container;
        EXPECT_EQ(csp::last_error(), csp::kNteNoKey) << c.container;
        csp::Key key = csp::get_user_key(context, c.spec);
        ASSERT_NE(key, csp::Key{}) << c.container;
        std::uint32_t length = 0;
        EXPECT_EQ(csp::get_key_certificate(key, nullptr, &length), c.length_ok) << c.container;
        if (c.length_ok) {
            EXPECT_EQ(length, c.length) << c.container;
            // Fixed at 16 bytes, enough for c1's 5, and not sized from the reported length, which
            // for c4 would ask for almost 4 GiB.
            std::vector<unsigned char> bytes(16);
            length = static_cast<std::uint32_t>(bytes.size());
            const bool read = csp::get_key_certificate(key, bytes.data(), &length);
            EXPECT_EQ(read, c.error == 0) << c.container;
            if (read) {
                EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + length), kCert);
            }
        }
        // The error belongs to the query for c2 and to the read for c3 and c4; no other provider
        // call may come in between.
        if (c.error != 0) {
            EXPECT_EQ(csp::last_error(), c.error) << c.container;
        }
        EXPECT_TRUE(csp::destroy_key(key));
        EXPECT_TRUE(csp::release_context(context, 0));
    }
}

}  // namespace
