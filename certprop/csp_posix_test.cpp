// The PKCS#11 provider against the kit's module, loaded by its path; the
// module reads the token from the state file named by VSCARD_STATE.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "certprop/csp.h"

namespace {

// The build must define this macro as a string literal. Its value goes to acquire_context as the
// provider argument.
constexpr const char* kModule = VTOKEN_P11_MODULE;
// Unescaped, this is a reader prefix with nothing after its last backslash, so a context acquired
// with it names no container. Appending a container name gives the full name.
constexpr const char* kReaderA = "\\\\.\\Reader A\\";

// Two lowercase digits a byte, high half first, so a failed comparison prints readable text: the
// bytes 0x30 0x82 become "3082".
std::string hex(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // The unsigned type matters: where plain char is signed, 0xaa would be negative and byte >> 4
    // would index before the digits.
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// The tests share one state file, which each test that needs a token rewrites before it acquires a
// context. They therefore cannot run side by side within one directory.
class CspPosix : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char dir[] = "/tmp/csp_posix_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        s_dir = dir;
        // Set for the whole process before any test runs, so it is in place when the first acquire
        // loads the module.
        ASSERT_EQ(setenv("VSCARD_STATE", (s_dir + "/state").c_str(), 1), 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_dir); }

    // The token on the first of two readers, card present unless told.
    static void write_token(const std::string& token, const std::string& card = "present")
    {
        std::string path = s_dir + "/state";
        // The text goes to a second file that is then renamed over the real one, so a reader sees
        // either the old state or the new one, never half of it.
        std::ofstream file(path + ".tmp", std::ios::binary);
        // The token text follows as lines of its own, so callers end each of its lines with a
        // newline before appending another.
        file << "readers=Reader A|Reader B\ncard=" << card << "\n" << token;
        // Closing flushes the stream. Without it the rename could put a file in place whose last
        // bytes are still in the buffer.
        file.close();
        std::filesystem::rename(path + ".tmp", path);
    }

    // A failure gives the null context and leaves its reason in last_error. A context that is not
    // null must be released by the caller.
    static csp::Context acquire(const char* container)
    {
        return csp::acquire_context(container, kModule, csp::kProvRsaFull, csp::kVerifyContextSilent);
    }

    // Every name the context enumerates, from the first.
    static std::vector<std::string> names(csp::Context context)
    {
        std::vector<std::string> found;
        std::uint32_t flags = csp::kEnumFirst;
        for (;;) {
            // Larger than the longest name used here, 1500 bytes and a terminator, so a name that
            // does not fit cannot end the loop early.
            unsigned char buffer[4096] = {};
            // The call overwrites length with the size of the name, so the capacity has to be set
            // again each round.
            std::uint32_t length = sizeof buffer;
            if (!csp::enum_containers(context, buffer, &length, flags)) {
                break;
            }
            // The reported length counts the terminating zero: "alice" comes back as 6 and is
            // stored as 5 characters. Building from the length instead of the terminator also
            // exposes a wrong count.
            found.emplace_back(reinterpret_cast<char*>(buffer), length - 1);
            flags = 0;
        }
        // The loop stops at any failure, so this check tells the true end of the list from an
        // error halfway.
        EXPECT_EQ(csp::last_error(), csp::kErrorNoMoreItems);
        return found;
    }

    // The certificate of the key of that spec in the named container, or
    // the error that the first failing step left.
    static std::string certificate(const std::string& container, std::uint32_t spec, std::uint32_t* error)
    {
        *error = 0;
        csp::Context context = acquire(container.c_str());
        if (context == csp::Context{}) {
            *error = csp::last_error();
            return {};
        }
        std::string bytes;
        csp::Key key = csp::get_user_key(context, spec);
        std::uint32_t length = 0;
        // A null key skips the size query, so last_error still holds the reason from get_user_key.
        // Otherwise the null buffer asks only for the size.
        if (key == csp::Key{} || !csp::get_key_certificate(key, nullptr, &length)) {
            *error = csp::last_error();
        } else {
            bytes.resize(length);
            if (!csp::get_key_certificate(key, reinterpret_cast<unsigned char*>(bytes.data()), &length)) {
                *error = csp::last_error();
            }
            // The second call sets length to the bytes it delivered, and the string is cut to
            // that. Callers judge success by the error, not by the returned bytes.
            bytes.resize(length);
        }
        // The error was stored before this cleanup, since the calls below may replace the thread's
        // last error.
        if (key != csp::Key{}) {
            EXPECT_TRUE(csp::destroy_key(key));
        }
        EXPECT_TRUE(csp::release_context(context, 0));
        return bytes;
    }

    static inline std::string s_dir;
};

// A prefix limits the search to one reader, and no prefix means every slot. The errors separate
// three cases: a reader without a token, no such reader, and a token without that container.
// "Reader" fails although "Reader A" starts with it, so reader names must match whole.
TEST_F(CspPosix, ReaderPrefixSelectsTheSlotWithTheToken)
{
    write_token("container1=alice\ncontainer1.exchange=hex:3001\n");
    struct Case {
        const char* container;
        std::uint32_t error;
    };
    const Case cases[] = {
        {kReaderA, 0},
        {nullptr, 0},
        {"", 0},
        {"\\\\.\\\\", 0},                                 // empty reader name: every slot
        {"\\\\.\\Reader B\\", csp::kScardNoSmartcard},    // a slot without a token
        {"\\\\.\\Reader C\\", csp::kScardUnknownReader},  // no such slot
        {"\\\\.\\Reader\\", csp::kScardUnknownReader},
        {"\\\\.\\Reader A\\bob", csp::kNteBadKeyset},
        {"bob", csp::kNteBadKeyset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container ? c.container : "(null)");
        csp::Context context = acquire(c.container);
        // An error of 0 in the table means the acquire must succeed and list exactly the one
        // container.
        if (c.error) {
            EXPECT_EQ(context, csp::Context{});
            EXPECT_EQ(csp::last_error(), c.error);
        } else {
            ASSERT_NE(context, csp::Context{});
            EXPECT_EQ(names(context), std::vector<std::string>{"alice"});
            EXPECT_TRUE(csp::release_context(context, 0));
        }
    }
}

// The reader still exists while its card is absent, so the error is the missing card, not an
// unknown reader. That holds even when a container is named, where a present card without it would
// give kNteBadKeyset.
TEST_F(CspPosix, NoTokenWhileTheCardIsAway)
{
    // The cast gives the list a single element type; a bare nullptr would stop its deduction.
    for (const char* container : {kReaderA, static_cast<const char*>(nullptr), "\\\\.\\Reader A\\alice"}) {
        write_token("container1=alice\ncontainer1.exchange=hex:3001\n", "absent");
        EXPECT_EQ(acquire(container), csp::Context{});
        EXPECT_EQ(csp::last_error(), csp::kScardNoSmartcard);
    }
    // A card that another application holds still carries its token.
    write_token("container1=alice\ncontainer1.exchange=hex:3001\n", "inuse");
    csp::Context context = acquire(kReaderA);
    ASSERT_NE(context, csp::Context{});
    EXPECT_TRUE(csp::release_context(context, 0));
}

TEST_F(CspPosix, EnumeratesInTokenOrderWithExactNames)
{
    // Longer than the 1024-byte buffer below but shorter than the one in names(), so the same name
    // serves both the failing and the passing path.
    const std::string long_name(1500, 'n');
    // Holds a two-byte UTF-8 letter, a byte that is invalid in UTF-8 and a control character, to
    // show that names pass through byte for byte.
    const std::string foreign = "caf\xc3\xa9 \xff\x01 x";
    write_token("container1=first\ncontainer1.signature=hex:01\n"
                "container2=" +
                long_name +
                "\ncontainer2.exchange=hex:02\n"
                "container3=nokeys\n"
                "container4=" +
                foreign +
                "\ncontainer4.exchange=nocert\n"
                "container5=\\odd\ncontainer5.exchange=hex:05\n");
    csp::Context context = acquire(kReaderA);
    ASSERT_NE(context, csp::Context{});
    // Four of the five containers appear: the one without keys is left out, while one whose key
    // has no certificate is listed.
    EXPECT_EQ(names(context), (std::vector<std::string>{"first", long_name, foreign, "\\odd"}));

    // A buffer too small leaves the position where it was.
    unsigned char buffer[1024];
    std::uint32_t length = sizeof buffer;
    ASSERT_TRUE(csp::enum_containers(context, buffer, &length, csp::kEnumFirst));
    // The first name has been taken, so this call meets the long one: 1024 bytes are too few and
    // length reports 1501. The null-buffer query reports the same size without advancing either,
    // the big buffer then receives the name, and only after that does the next call return the
    // fourth container.
    length = sizeof buffer;
    EXPECT_FALSE(csp::enum_containers(context, buffer, &length, 0));
    EXPECT_EQ(csp::last_error(), csp::kErrorMoreData);
    EXPECT_EQ(length, long_name.size() + 1);
    length = 0;
    ASSERT_TRUE(csp::enum_containers(context, nullptr, &length, 0));
    EXPECT_EQ(length, long_name.size() + 1);
    std::vector<unsigned char> big(length);
    ASSERT_TRUE(csp::enum_containers(context, big.data(), &length, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big.data())), long_name);
    length = sizeof buffer;
    ASSERT_TRUE(csp::enum_containers(context, buffer, &length, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), foreign);
    // Flags other than 0 and kEnumFirst are refused.
    EXPECT_FALSE(csp::enum_containers(context, buffer, &length, 2));
    EXPECT_EQ(csp::last_error(), csp::kNteBadFlags);

    // The list is the one of the acquire, whatever the token does meanwhile.
    write_token("container1=other\ncontainer1.exchange=hex:01\n");
    // names() starts over with kEnumFirst, so the position left by the calls above has no effect.
    EXPECT_EQ(names(context).size(), 4u);
    EXPECT_TRUE(csp::release_context(context, 0));

    // Each name, as enumerated and as a full name, finds its container.
    write_token("container1=" + long_name +
                "\ncontainer1.exchange=hex:02\n"
                "container2=" +
                foreign +
                "\ncontainer2.exchange=hex:04\n"
                "container3=\\odd\ncontainer3.exchange=hex:05\n");
    // The name "\odd" begins with one backslash and must not be mistaken for a reader prefix; in
    // its full form two backslashes follow the reader name. Every container now has an exchange
    // key with a certificate, so one key spec serves all.
    for (const std::string& name : {long_name, foreign, std::string("\\odd")}) {
        for (const std::string& full : {name, kReaderA + name}) {
            std::uint32_t error = 0;
            EXPECT_FALSE(certificate(full, csp::kAtKeyExchange, &error).empty()) << full;
            EXPECT_EQ(error, 0u) << full;
        }
    }
}

TEST_F(CspPosix, KeysAndTheirCertificate)
{
    write_token("container1=both\ncontainer1.exchange=hex:3082aa\ncontainer1.signature=hex:3082bb\n"
                "container2=sigonly\ncontainer2.signature=hex:3082cc\n"
                "container3=xonly\ncontainer3.exchange=hex:3082dd\n");
    struct Case {
        const char* container;
        std::uint32_t spec;
        // Built from a literal, which ends at the first zero byte, so expected certificates here
        // must not contain one.
        std::string bytes;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"\\\\.\\Reader A\\both", csp::kAtKeyExchange, "\x30\x82\xaa", 0},
        // One certificate a container: the exchange key's, also for the signature key.
        {"\\\\.\\Reader A\\both", csp::kAtSignature, "\x30\x82\xaa", 0},
        {"\\\\.\\Reader A\\sigonly", csp::kAtKeyExchange, "", csp::kNteNoKey},
        {"\\\\.\\Reader A\\sigonly", csp::kAtSignature, "\x30\x82\xcc", 0},
        {"\\\\.\\Reader A\\xonly", csp::kAtSignature, "", csp::kNteNoKey},
        {"\\\\.\\Reader A\\xonly", 3, "", csp::kNteNoKey},
    };
    // Spec 3 matches neither kind of key and ends in the same error as a key the container lacks.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.container) + " spec " + std::to_string(c.spec));
        std::uint32_t error = 0;
        EXPECT_EQ(hex(certificate(c.container, c.spec, &error)), hex(c.bytes));
        EXPECT_EQ(error, c.error);
    }

    // An enumeration context names no container and has no keys.
    csp::Context context = acquire(kReaderA);
    ASSERT_NE(context, csp::Context{});
    EXPECT_EQ(csp::get_user_key(context, csp::kAtKeyExchange), csp::Key{});
    EXPECT_EQ(csp::last_error(), csp::kNteNoKey);
    EXPECT_TRUE(csp::release_context(context, 0));

    // A container's context enumerates every container of its reader.
    context = acquire("\\\\.\\Reader A\\sigonly");
    ASSERT_NE(context, csp::Context{});
    EXPECT_EQ(names(context), (std::vector<std::string>{"both", "sigonly", "xonly"}));
    EXPECT_TRUE(csp::release_context(context, 0));
}

TEST_F(CspPosix, AnEnumerationsContainersComeFromItsListingWhileItLives)
{
    write_token("container1=alice\ncontainer1.exchange=hex:3001\n");
    csp::Context enumeration = acquire(kReaderA);
    ASSERT_NE(enumeration, csp::Context{});
    ASSERT_EQ(names(enumeration), std::vector<std::string>{"alice"});

    // The token changes: the acquires of the enumeration still see its list.
    write_token("container1=bob\ncontainer1.exchange=hex:3002\n");
    std::uint32_t error = 0;
    EXPECT_EQ(hex(certificate("\\\\.\\Reader A\\alice", csp::kAtKeyExchange, &error)), "3001");
    EXPECT_EQ(error, 0u);
    certificate("\\\\.\\Reader A\\bob", csp::kAtKeyExchange, &error);
    EXPECT_EQ(error, csp::kNteBadKeyset);

    // Its end drops the listing: the token is read anew.
    EXPECT_TRUE(csp::release_context(enumeration, 0));
    EXPECT_EQ(hex(certificate("\\\\.\\Reader A\\bob", csp::kAtKeyExchange, &error)), "3002");
    EXPECT_EQ(error, 0u);
    certificate("\\\\.\\Reader A\\alice", csp::kAtKeyExchange, &error);
    EXPECT_EQ(error, csp::kNteBadKeyset);
}

// A missing exchange certificate is not replaced by the signature key's: "nocert" has 3082aa for
// its signature key, yet the exchange key reports no certificate. One that exists but cannot be
// read gives the general failure instead.
TEST_F(CspPosix, CertificateFaults)
{
    write_token("container1=nocert\ncontainer1.exchange=nocert\ncontainer1.signature=hex:3082aa\n"
                "container2=readfail\ncontainer2.signature=readfail\n"
                "container3=huge\ncontainer3.exchange=huge\n"
                "container4=small\ncontainer4.exchange=hex:308201020304\n");
    std::uint32_t error = 0;
    certificate("\\\\.\\Reader A\\nocert", csp::kAtKeyExchange, &error);
    EXPECT_EQ(error, csp::kScardNoSuchCertificate);
    certificate("\\\\.\\Reader A\\readfail", csp::kAtSignature, &error);
    EXPECT_EQ(error, csp::kNteFail);

    csp::Context context = acquire("\\\\.\\Reader A\\huge");
    ASSERT_NE(context, csp::Context{});
    csp::Key key = csp::get_user_key(context, csp::kAtKeyExchange);
    ASSERT_NE(key, csp::Key{});
    std::uint32_t length = 0;
    // The size query succeeds with the top value of a 32-bit length. The 16-byte buffer below is
    // then refused as too small.
    ASSERT_TRUE(csp::get_key_certificate(key, nullptr, &length));
    EXPECT_EQ(length, 0xFFFFFFFFu);
    unsigned char buffer[16];
    length = sizeof buffer;
    EXPECT_FALSE(csp::get_key_certificate(key, buffer, &length));
    EXPECT_EQ(csp::last_error(), csp::kErrorMoreData);
    EXPECT_TRUE(csp::destroy_key(key));
    EXPECT_TRUE(csp::release_context(context, 0));

    context = acquire("\\\\.\\Reader A\\small");
    ASSERT_NE(context, csp::Context{});
    key = csp::get_user_key(context, csp::kAtKeyExchange);
    ASSERT_NE(key, csp::Key{});
    EXPECT_NE(csp::key_value(key), 0u);
    // The key outlives its context.
    EXPECT_TRUE(csp::release_context(context, 0));
    // The certificate has 6 bytes, so a capacity of 3 fails and length comes back as 6. The retry
    // with 16 succeeds and sets length to 6, which is 12 hex digits.
    length = 3;
    EXPECT_FALSE(csp::get_key_certificate(key, buffer, &length));
    EXPECT_EQ(csp::last_error(), csp::kErrorMoreData);
    EXPECT_EQ(length, 6u);
    length = sizeof buffer;
    ASSERT_TRUE(csp::get_key_certificate(key, buffer, &length));
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(buffer), length)), "308201020304");
    EXPECT_TRUE(csp::destroy_key(key));
}

TEST_F(CspPosix, SizesAndCountsBeyondAnyTokenAreNotRead)
{
    // Each case appends one fault line to this otherwise good token, so a missing "alice" is due
    // to that line alone.
    const std::string token = "container1=alice\ncontainer1.exchange=hex:3001\n";
    // 2^40 slots: no slot is read.
    write_token(token + "token_huge=slots\n");
    EXPECT_EQ(acquire(kReaderA), csp::Context{});
    EXPECT_EQ(csp::last_error(), csp::kNteFail);

    // Labels and IDs of 2^40 bytes: no object belongs to a container. A
    // search that never ends: the slot is skipped.
    for (const char* fault : {"attributes", "search"}) {
        SCOPED_TRACE(fault);
        write_token(token + "token_huge=" + fault + "\n");
        csp::Context context = acquire(kReaderA);
        ASSERT_NE(context, csp::Context{});
        // The reader alone still gives a context, with an empty list, while naming the container
        // fails because the search finds no match.
        EXPECT_EQ(names(context), std::vector<std::string>{});
        EXPECT_TRUE(csp::release_context(context, 0));
        EXPECT_EQ(acquire("\\\\.\\Reader A\\alice"), csp::Context{});
        EXPECT_EQ(csp::last_error(), csp::kNteBadKeyset);
    }

    // The same token without a fault line works again, so nothing from the earlier failures
    // lingers in the process.
    write_token(token);
    csp::Context context = acquire(kReaderA);
    ASSERT_NE(context, csp::Context{});
    EXPECT_EQ(names(context), std::vector<std::string>{"alice"});
    EXPECT_TRUE(csp::release_context(context, 0));
}

// Acquiring by reader alone succeeds even though the listing failed, and the error surfaces at the
// first enumeration. Acquiring a named container needs the listing to find it, so there the same
// error comes at once.
TEST_F(CspPosix, ListingFailsAtTheFirstEnumeration)
{
    write_token("enum_fail=1\ncontainer1=alice\ncontainer1.exchange=hex:3001\n");
    csp::Context context = acquire(kReaderA);
    ASSERT_NE(context, csp::Context{});
    unsigned char buffer[1024];
    std::uint32_t length = sizeof buffer;
    EXPECT_FALSE(csp::enum_containers(context, buffer, &length, csp::kEnumFirst));
    EXPECT_EQ(csp::last_error(), csp::kNteFail);
    EXPECT_TRUE(csp::release_context(context, 0));
    EXPECT_EQ(acquire("\\\\.\\Reader A\\alice"), csp::Context{});
    EXPECT_EQ(csp::last_error(), csp::kNteFail);
}

TEST_F(CspPosix, SlowTokenTakesItsTimePerContainer)
{
    write_token("container_delay_ms=150\ncontainer1=a\ncontainer1.exchange=hex:01\n"
                "container2=b\ncontainer2.exchange=hex:02\n");
    auto start = std::chrono::steady_clock::now();
    csp::Context context = acquire(kReaderA);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_NE(context, csp::Context{});
    // Two containers at 150 ms each make 300 ms. The clock stops before names() runs, so the time
    // is spent inside the acquire. There is no upper bound, as a busy machine may take longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_EQ(names(context), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(csp::release_context(context, 0));
}

// A provider that is no path, empty and null included, is an undefined keyset; a path that cannot
// be loaded is a missing library.
TEST_F(CspPosix, UnknownModules)
{
    struct Case {
        const char* provider;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"no-such-module", csp::kNteKeysetNotDef},
        {"", csp::kNteKeysetNotDef},
        {nullptr, csp::kNteKeysetNotDef},
        {"/nonexistent/libnothing.so", csp::kNteProvDllNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider ? c.provider : "(null)");
        EXPECT_EQ(csp::acquire_context(nullptr, c.provider, csp::kProvRsaFull, csp::kVerifyContextSilent),
                  csp::Context{});
        EXPECT_EQ(csp::last_error(), c.error);
    }
}

TEST_F(CspPosix, LastErrorBelongsToTheThread)
{
    write_token("container1=alice\ncontainer1.exchange=hex:3001\n");
    EXPECT_EQ(acquire("\\\\.\\Reader C\\"), csp::Context{});
    std::uint32_t other = 0;
    std::thread([&] {
        // This acquire is expected to fail, so there is no context to release.
        acquire("\\\\.\\Reader A\\nobody");
        other = csp::last_error();
    }).join();
    EXPECT_EQ(other, csp::kNteBadKeyset);
    // Still the error of this thread's own acquire, although the other thread failed later with a
    // different one.
    EXPECT_EQ(csp::last_error(), csp::kScardUnknownReader);
}

}  // namespace
