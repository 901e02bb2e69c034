// The CryptoAPI store under Wine, which has no physical-store provider: every
// call here goes through the current user's system-registry store MY, where
// MY\.Default lives on Windows. The physical-store open itself is not reached.
#include "certprop/cert_store.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "certprop/certprop.h"
#include "log/log.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so SetUp checks for it before
// a test relies on the bytes. Binary mode matters because text mode on Windows would translate
// line endings inside the DER data.
std::string read_fixture(const std::string& name)
{
    std::ifstream file(std::string(CERTPROP_TESTDATA) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A certificate context that is released at the end of the scope.
class CertRef {
public:
    // Takes over the handle: from here on the wrapper frees it and the caller must not. The
    // default is the zero handle.
    explicit CertRef(store::Cert cert = {}) : cert_(cert) {}
    // Runs for a zero handle as well, for instance after an ASSERT on a failed add has left the
    // test, so free_certificate has to accept one.
    ~CertRef() { store::free_certificate(cert_); }
    // A copy would free the same context a second time.
    CertRef(const CertRef&) = delete;
    CertRef& operator=(const CertRef&) = delete;
    // Lends the handle without a new reference, so it must not outlive the wrapper or be given to
    // a call that frees it, such as delete_certificate.
    store::Cert get() const { return cert_; }

private:
    store::Cert cert_;
};

// The caller owns the context. It belongs to no store yet, and it is zero when the bytes do not
// parse.
store::Cert create(const std::string& bytes)
{
    return store::create_certificate(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<std::uint32_t>(bytes.size()));
}

// Works on the real store of the current user, so it touches only certificates whose bytes equal
// one of its two fixtures and clears those away both before and after a test.
class StoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        store_ = store::open_my_store();
        // A failed ASSERT here skips the test body, but TearDown still runs, which is why it
        // checks store_ before using it.
        ASSERT_NE(store_, store::Store{});
        // The order fixes the indexes the tests use: fixtures_[0] is ee.der and fixtures_[1] is
        // ee_plain.der.
        for (const char* name : {"ee.der", "ee_plain.der"}) {
            std::string bytes = read_fixture(name);
            ASSERT_FALSE(bytes.empty()) << name;
            fixtures_.push_back(bytes);
        }
        // A run that ended before its TearDown may have left copies behind, and these would upset
        // the counts. The list of fixtures has to be filled first, since the removal matches
        // against it.
        remove_fixtures();
    }

    void TearDown() override
    {
        if (store_ != store::Store{}) {
            // The removal enumerates store_, so it has to come before the close.
            remove_fixtures();
            store::close_store(store_);
        }
    }

    // Thumbprints of the copies of bytes in the store.
    std::vector<std::string> copies_of(const std::string& bytes)
    {
        std::vector<std::string> found;
        // The enumeration frees the context passed in as the previous one and ends with zero, so a
        // walk to the end has nothing left to free.
        for (store::Cert cert = store::enum_certificates(store_, {}); cert != store::Cert{};
             cert = store::enum_certificates(store_, cert)) {
            if (store::encoded(cert) == bytes) {
                found.push_back(store::thumbprint(cert));
            }
        }
        return found;
    }

    // The stored copy of bytes, a reference of its own; 0 when absent.
    store::Cert find(const std::string& bytes)
    {
        for (store::Cert cert = store::enum_certificates(store_, {}); cert != store::Cert{};
             cert = store::enum_certificates(store_, cert)) {
            if (store::encoded(cert) == bytes) {
                // Leaving the walk early means that no further enumeration call frees cert, so it
                // is freed here, after the duplicate has been taken for the caller.
                store::Cert copy = store::duplicate_certificate(cert);
                store::free_certificate(cert);
                return copy;
            }
        }
        return {};
    }

    // Returns the context of the stored copy, which the caller has to free. The created context is
    // a separate one and goes at the end of this function.
    store::Cert add(const std::string& bytes)
    {
        CertRef created(create(bytes));
        EXPECT_NE(created.get(), store::Cert{});
        return store::add_certificate(store_, created.get());
    }

    // Makes the following checks read what was really saved instead of the state of the open
    // store. Contexts taken from the store should be released before the call.
    void reopen()
    {
        store::close_store(store_);
        store_ = store::open_my_store();
        ASSERT_NE(store_, store::Store{});
    }

    void remove_fixtures()
    {
        // Deleting uses up the context it is given, and the walk still needs cert to find its
        // successor. So duplicates are collected first and deleted once the enumeration is over.
        std::vector<store::Cert> doomed;
        for (store::Cert cert = store::enum_certificates(store_, {}); cert != store::Cert{};
             cert = store::enum_certificates(store_, cert)) {
            for (const std::string& bytes : fixtures_) {
                if (store::encoded(cert) == bytes) {
                    doomed.push_back(store::duplicate_certificate(cert));
                }
            }
        }
        for (store::Cert cert : doomed) {
            store::delete_certificate(cert);
        }
    }

    store::Store store_{};
    std::vector<std::string> fixtures_;
};

TEST_F(StoreTest, AddWithReplaceTwiceKeepsOneCopy)
{
    const std::string& ee = fixtures_[0];
    // The first pass adds the certificate and the second meets the copy already there. Both must
    // return a context with the same bytes, and after the reopen exactly one copy may remain.
    for (int i = 0; i < 2; ++i) {
        CertRef stored(add(ee));
        ASSERT_NE(stored.get(), store::Cert{}) << "add " << i << ": 0x" << std::hex << store::last_error();
        EXPECT_EQ(store::encoded(stored.get()), ee);
    }
    reopen();
    EXPECT_EQ(copies_of(ee).size(), 1u);
}

TEST_F(StoreTest, ALinkSetBeforeTheAddGoesInWithItAndIsReadBackFieldByField)
{
    // The backslashes, spaces and the one letter outside ASCII show that the name comes back as
    // UTF-16, unchanged by any code page.
    const std::u16string container = u"\\\\.\\VSCard Reader 0\\Container \u00e9 1";
    const store::KeyProvInfo link{container, u"Pellomar Test CSP", 1, 0, 2};
    {
        // The scope releases both contexts before reopen closes the store.
        CertRef created(create(fixtures_[0]));
        // The link goes on the context while it is still outside the store, so the add that
        // follows has to carry it along.
        ASSERT_TRUE(store::set_key_prov_info(created.get(), link)) << std::hex << store::last_error();
        CertRef stored(store::add_certificate(store_, created.get()));
        ASSERT_NE(stored.get(), store::Cert{}) << std::hex << store::last_error();
    }
    reopen();
    CertRef found(find(fixtures_[0]));
    ASSERT_NE(found.get(), store::Cert{});
    store::KeyProvInfo read;
    ASSERT_EQ(store::get_key_prov_info(found.get(), store::kLinkReadLimit, &read), store::LinkRead::found);
    EXPECT_EQ(read.container, container);
    EXPECT_EQ(read.provider, u"Pellomar Test CSP");
    EXPECT_EQ(read.prov_type, 1u);
    EXPECT_EQ(read.flags, 0u);
    EXPECT_EQ(read.key_spec, 2u);

    // A buffer smaller than the record.
    EXPECT_EQ(store::get_key_prov_info(found.get(), 16, &read), store::LinkRead::too_large);

    // The copy a find gives is the stored one.
    CertRef created(create(fixtures_[0]));
    // The lookup takes a context made afresh from the same bytes, which has no link of its own.
    // Reading a link from the result therefore proves that it is the stored copy.
    CertRef stored(store::find_certificate(store_, created.get()));
    ASSERT_NE(stored.get(), store::Cert{});
    EXPECT_EQ(store::get_key_prov_info(stored.get(), store::kLinkReadLimit, &read), store::LinkRead::found);
    CertRef absent(create(fixtures_[1]));
    EXPECT_EQ(store::find_certificate(store_, absent.get()), store::Cert{});
}

TEST_F(StoreTest, LinkWithoutProviderNameAndNoLinkAtAll)
{
    CertRef linked(add(fixtures_[0]));
    CertRef bare(add(fixtures_[1]));
    ASSERT_NE(linked.get(), store::Cert{});
    ASSERT_NE(bare.get(), store::Cert{});
    // Here the link is set on a copy already in the store, unlike the test above. The missing
    // provider name must come back as nullopt and not as an empty string.
    ASSERT_TRUE(store::set_key_prov_info(linked.get(), {u"Container", std::nullopt, 1, 0, 1}));

    store::KeyProvInfo read;
    ASSERT_EQ(store::get_key_prov_info(linked.get(), store::kLinkReadLimit, &read), store::LinkRead::found);
    EXPECT_EQ(read.container, u"Container");
    EXPECT_EQ(read.provider, std::nullopt);
    EXPECT_EQ(read.key_spec, 1u);
    EXPECT_EQ(store::get_key_prov_info(bare.get(), store::kLinkReadLimit, &read), store::LinkRead::absent);
}

TEST_F(StoreTest, EnumeratedCertificatesAreDeletedThroughTheirDuplicates)
{
    for (const std::string& bytes : fixtures_) {
        // The temporary frees the returned context at the end of the statement, while the
        // certificate stays in the store.
        CertRef(add(bytes));
    }
    std::vector<store::Cert> found;
    for (store::Cert cert = store::enum_certificates(store_, {}); cert != store::Cert{};
         cert = store::enum_certificates(store_, cert)) {
        for (const std::string& bytes : fixtures_) {
            if (store::encoded(cert) == bytes) {
                found.push_back(store::duplicate_certificate(cert));
            }
        }
    }
    ASSERT_EQ(found.size(), 2u);
    // No CertRef here, because the deletion uses up the duplicate and a wrapper would free it
    // again.
    for (store::Cert cert : found) {
        EXPECT_TRUE(store::delete_certificate(cert)) << std::hex << store::last_error();
    }
    reopen();
    for (const std::string& bytes : fixtures_) {
        EXPECT_TRUE(copies_of(bytes).empty());
    }
}

// EXPECT is used since ASSERT cannot leave a function that returns a value. After a failed read
// the caller compares a link that was not filled in.
store::KeyProvInfo link_of(store::Cert cert)
{
    store::KeyProvInfo link;
    EXPECT_EQ(store::get_key_prov_info(cert, store::kLinkReadLimit, &link), store::LinkRead::found);
    return link;
}

// Callers write EXPECT_TRUE(a == b), because an operator in this unnamed namespace is not found
// from inside gtest's EXPECT_EQ templates.
bool operator==(const store::KeyProvInfo& a, const store::KeyProvInfo& b)
{
    return a.container == b.container && a.provider == b.provider && a.prov_type == b.prov_type && a.flags == b.flags &&
           a.key_spec == b.key_spec;
}

void import(const std::string& bytes, const char* container)
{
    ImportCert_cb(static_cast<std::uint32_t>(bytes.size()), container,
                  reinterpret_cast<const unsigned char*>(bytes.data()), 1);
}

// The import keeps a copy that the user linked to another provider exactly as
// it is, through the connect and the removal, and adds the other certificate
// with its link in the one add. (A replacing add, over a copy without a link
// or linked to the CSP, does not reach the registry under Wine.)
TEST_F(StoreTest, ImportKeepsACopyLinkedToAnotherProviderAndAddsTheRestWithItsLink)
{
    const std::string& users = fixtures_[0];
    const std::string& token = fixtures_[1];
    const store::KeyProvInfo software{u"software-copy", u"Microsoft Enhanced Cryptographic Provider v1.0", 1, 0, 2};
    {
        // The link is put on the stored copy, and the scope ends before reopen so that no context
        // is held across the close.
        CertRef linked(add(users));
        ASSERT_TRUE(store::set_key_prov_info(linked.get(), software));
    }
    reopen();  // under Wine the registry store is written when it closes
    certprop_configure("Pellomar Test CSP", "");
    // The console switch is global to the process, so its value is kept and put back after the
    // last captured call.
    const int was_on = g_log_to_console;
    g_log_to_console = 1;
    testing::internal::CaptureStderr();
    import(users, "\\\\.\\Reader 0\\c1");
    import(token, "\\\\.\\Reader 0\\c2");
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("ImportCert_cb: the store holds certificate " + read_fixture("ee.sha1") +
                           " linked to provider 'Microsoft Enhanced Cryptographic Provider v1.0'; it is left as it is"),
              std::string::npos)
        << console;
    reopen();
    {
        CertRef kept(find(users));
        CertRef added(find(token));
        ASSERT_NE(kept.get(), store::Cert{});
        ASSERT_NE(added.get(), store::Cert{});
        EXPECT_TRUE(link_of(kept.get()) == software);
        // The container is the string given to import, widened to UTF-16. The provider comes from
        // certprop_configure and the key spec 1 from the import helper.
        EXPECT_TRUE(link_of(added.get()) ==
                    (store::KeyProvInfo{u"\\\\.\\Reader 0\\c2", u"Pellomar Test CSP", 1, 0, 1}));
    }

    testing::internal::CaptureStderr();
    // The removal goes by provider name, so the token's certificate disappears and the copy linked
    // to the software provider stays with its link intact.
    clearMyStore();
    testing::internal::GetCapturedStderr();
    g_log_to_console = was_on;
    reopen();
    CertRef kept(find(users));
    ASSERT_NE(kept.get(), store::Cert{});
    EXPECT_TRUE(link_of(kept.get()) == software);
    EXPECT_TRUE(copies_of(token).empty());
}

TEST(OpenTest, UnderWineTheRegistryStoreStandsInForThePhysicalStore)
{
    // Wine's ntdll exports wine_get_version and the one of Windows does not, so the lookup tells
    // them apart at run time.
    if (!GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) {
        GTEST_SKIP() << "not under Wine: the physical-store provider is there";
    }
    const int was_on = g_log_to_console;
    g_log_to_console = 1;
    testing::internal::CaptureStderr();
    const store::Store opened = store::open_my_store();
    const std::string console = testing::internal::GetCapturedStderr();
    g_log_to_console = was_on;
    ASSERT_NE(opened, store::Store{});
    store::close_store(opened);
    EXPECT_NE(console.find("open_my_store: no physical-store provider (error 0x00000000), opening the current "
                           "user's system-registry store MY instead"),
              std::string::npos)
        << console;
}

TEST(CertificateTest, BytesThatAreNotACertificateLeaveAnError)
{
    EXPECT_EQ(create("not a certificate"), store::Cert{});
    EXPECT_NE(store::last_error(), 0u);
}

TEST(CertificateTest, BasicConstraints)
{
    struct Case {
        const char* file;
        int result;
        // Result 1 means that the certificate has the extension, not that it is a CA: ee.der gives
        // 1 with fCA 0, while ee_plain.der has no extension and gives 0.
        store::BasicConstraints record;
    };
    const Case cases[] = {
        {"ca_pathlen.der", 1, {1, 1, 2}},
        {"ca.der", 1, {1, 0, 0}},
        {"ee.der", 1, {0, 0, 0}},
        {"ee_plain.der", 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        CertRef cert(create(read_fixture(c.file)));
        ASSERT_NE(cert.get(), store::Cert{}) << c.file;
        store::BasicConstraints record;
        EXPECT_EQ(store::basic_constraints_ca(cert.get(), &record), c.result) << c.file;
        if (c.result == 1) {
            EXPECT_EQ(record.fCA, c.record.fCA) << c.file;
            EXPECT_EQ(record.fPathLenConstraint, c.record.fPathLenConstraint) << c.file;
            // The length means something only when the constraint flag is set, as with the 2 of
            // ca_pathlen.der.
            if (c.record.fPathLenConstraint) {
                EXPECT_EQ(record.dwPathLenConstraint, c.record.dwPathLenConstraint) << c.file;
            }
        }
    }
}

TEST(CertificateTest, ThumbprintIsTheSha1OfTheBytesAndTheSubjectIsOneLine)
{
    CertRef cert(create(read_fixture("ee.der")));
    ASSERT_NE(cert.get(), store::Cert{});
    // The whole file is compared, so ee.sha1 must hold the digest text alone, without a newline at
    // its end.
    EXPECT_EQ(store::thumbprint(cert.get()), read_fixture("ee.sha1"));
    EXPECT_EQ(store::subject(cert.get()), "CN=Pellomar Test End Entity, O=Pellomar Kit");
}

TEST(TextTest, AnsiAndUtf16)
{
    EXPECT_EQ(store::ansi_to_utf16("\\\\.\\Reader 0\\C1"), u"\\\\.\\Reader 0\\C1");
    EXPECT_EQ(store::ansi_to_utf16(""), u"");
    EXPECT_EQ(store::utf16_to_ansi(u"Pellomar Kit CSP"), "Pellomar Kit CSP");
    EXPECT_EQ(store::utf16_to_ansi(u""), "");
}

}  // namespace
