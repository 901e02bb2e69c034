// change_vreader, ImportCert_cb and clearMyStore over an in-memory provider
// and store that stand in for the platform halves, counting every handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "certprop/cert_store.h"
#include "certprop/certprop.h"
#include "certprop/csp.h"
#include "certprop/store_owner.h"
#include "testsupport/recording_log.h"

namespace {

// --- The provider: containers with an exchange and/or a signature key. ---

struct FakeKey {
    std::optional<std::string> cert;  // none: the length query fails
    // The length query still succeeds, and only the second call, the one with a buffer, fails.
    bool read_fails = false;
    std::uint32_t read_claims_more = 0;  // the read says it gave this many bytes more
};

// A key that is absent makes get_user_key fail, whereas a FakeKey without a certificate opens
// normally and fails one step later, at the length query.
struct FakeContainer {
    std::string name;
    std::optional<FakeKey> exchange;
    std::optional<FakeKey> signature;
};

struct FakeCsp {
    std::vector<FakeContainer> containers;
    bool acquire_fails = false;
    std::vector<std::string> acquired;               // container names asked for ("(null)" for none)
    std::map<std::uintptr_t, std::size_t> contexts;  // live context -> container (npos: enumeration)
    std::map<std::uintptr_t, const FakeKey*> keys;   // live keys
    // One position for the whole provider, not one for each context, so only one enumeration can
    // be under way at a time.
    std::size_t cursor = 0;
    // Raised before use, so the first handle is 0x101 and none is zero. Store handles count from
    // 0x1000, which keeps the two kinds apart in short tests.
    std::uintptr_t next = 0x100;
    // Set by a failing call and left alone by a successful one, so it is meaningful only right
    // after a failure.
    std::uint32_t error = 0;
};
FakeCsp g_csp;

// --- The store: certificates are texts "EE:<id>", "CA:<path len or ->:<id>", "NOTCA:<id>". ---

struct FakeEntry {
    // The text "deleted" marks an entry that has been removed. The entry keeps its place in the
    // vector.
    std::string bytes;
    std::optional<store::KeyProvInfo> link;
    bool link_too_large = false;
};

struct FakeStore {
    bool open_fails = false;
    bool open_hangs = false;  // as a store whose lock another thread holds
    std::vector<FakeEntry> entries;
    std::set<std::uintptr_t> open_stores;
    std::map<std::uintptr_t, std::string> certs;                 // live contexts -> bytes
    std::map<std::uintptr_t, store::KeyProvInfo> created_links;  // links set on created contexts
    int writes = 0;                                              // adds and links of stored entries
    bool held = false;                                           // between hold_my_store and release_my_store
    int opens_unheld = 0;
    bool delete_fails = false;
    std::vector<std::string> owner_events;  // "note <csp> <thumbprint>", "add <bytes>", "forget <csp>"
    std::uintptr_t next = 0x1000;
    std::uint32_t error = 0;
};
FakeStore g_store;

}  // namespace

namespace csp {

// Serves two uses. No container, or a name ending in a backslash, gives an enumeration context
// with index npos; another name is looked up and gives a context for that container.
Context acquire_context(const char* container, const char* provider, std::uint32_t type, std::uint32_t flags)
{
    // Recorded before anything can fail, so the tests see refused requests too.
    g_csp.acquired.emplace_back(container ? container : "(null)");
    EXPECT_STREQ(provider, "Kit CSP");
    EXPECT_EQ(type, kProvRsaFull);
    EXPECT_EQ(flags, kVerifyContextSilent);
    std::size_t index = std::string::npos;
    if (container && std::string(container).back() != '\\') {
        std::string name(container);
        for (index = 0; index < g_csp.containers.size(); ++index) {
            const std::string& own = g_csp.containers[index].name;
            // A container listed as "both" is found as "both" or as "\\.\Reader 0\both". One
            // listed by its full name matches through the first comparison.
            if (name == own || name == "\\\\.\\Reader 0\\" + own) {
                break;
            }
        }
        if (index == g_csp.containers.size()) {
            g_csp.error = kNteBadKeyset;
            // A name that is not listed fails here, while acquire_fails concerns enumeration
            // contexts alone.
            return Context{};
        }
    } else if (g_csp.acquire_fails) {
        g_csp.error = kScardNoSmartcard;
        return Context{};
    }
    g_csp.contexts[++g_csp.next] = index;
    return Context{g_csp.next};
}

bool release_context(Context context, std::uint32_t flags)
{
    EXPECT_EQ(flags, 0u);
    // Erasing gives 1 only for a live context, so a second release of the same one returns false.
    return g_csp.contexts.erase(static_cast<std::uintptr_t>(context)) == 1;
}

bool enum_containers(Context, unsigned char* buffer, std::uint32_t* length, std::uint32_t flags)
{
    if (flags == kEnumFirst) {
        g_csp.cursor = 0;
    }
    if (g_csp.cursor >= g_csp.containers.size()) {
        g_csp.error = kErrorNoMoreItems;
        return false;
    }
    const std::string& name = g_csp.containers[g_csp.cursor].name;
    // The extra byte is for the terminating zero: with a buffer of 1024 bytes a name of 1023
    // characters passes and one of 1024 does not. The cursor stays put on failure, so asking again
    // meets the same name.
    if (name.size() + 1 > *length) {
        g_csp.error = kErrorMoreData;
        return false;
    }
    std::copy(name.begin(), name.end(), buffer);
    ++g_csp.cursor;
    return true;
}

Key get_user_key(Context context, std::uint32_t spec)
{
    // The at() calls throw for a released context and for an enumeration context, whose index npos
    // names no container. Wrong use therefore fails the test instead of reading another
    // container's key.
    const FakeContainer& container = g_csp.containers.at(g_csp.contexts.at(static_cast<std::uintptr_t>(context)));
    const std::optional<FakeKey>& key = spec == kAtKeyExchange ? container.exchange : container.signature;
    if (!key) {
        g_csp.error = kNteNoKey;
        return Key{};
    }
    // The handle points into g_csp.containers, so a test must not change that list while a key is
    // open.
    g_csp.keys[++g_csp.next] = &*key;
    return Key{g_csp.next};
}

bool destroy_key(Key key)
{
    return g_csp.keys.erase(static_cast<std::uintptr_t>(key)) == 1;
}

// Called twice for one certificate: with a null buffer for the length, then with a buffer for the
// bytes. A key that has been destroyed throws at the lookup.
bool get_key_certificate(Key handle, unsigned char* buffer, std::uint32_t* length)
{
    const FakeKey& key = *g_csp.keys.at(static_cast<std::uintptr_t>(handle));
    if (!key.cert) {
        g_csp.error = kScardNoSuchCertificate;
        return false;
    }
    if (buffer && key.read_fails) {
        g_csp.error = kNteFail;
        return false;
    }
    // The copy writes the certificate's own size whatever length is reported. For "EE:overrun"
    // that is 10 bytes, while the reported length is 10 + 1000 = 1010, or 0x3F2.
    if (buffer) {
        std::copy(key.cert->begin(), key.cert->end(), buffer);
    }
    *length = static_cast<std::uint32_t>(key.cert->size()) + (buffer ? key.read_claims_more : 0);
    return true;
}

std::uint32_t last_error()
{
    return g_csp.error;
}

std::uint32_t key_value(Key key)
{
    return static_cast<std::uint32_t>(key);
}

}  // namespace csp

namespace store {

Store open_my_store()
{
    while (g_store.open_hangs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (g_store.open_fails) {
        return Store{};
    }
    g_store.opens_unheld += g_store.held ? 0 : 1;
    g_store.open_stores.insert(++g_store.next);
    return Store{g_store.next};
}

void hold_my_store()
{
    EXPECT_FALSE(g_store.held);
    g_store.held = true;
}

void release_my_store()
{
    EXPECT_TRUE(g_store.held);
    g_store.held = false;
}

void close_store(Store handle)
{
    // The erase finds nothing when the store was closed before or never opened, and the test fails
    // at once.
    EXPECT_EQ(g_store.open_stores.erase(static_cast<std::uintptr_t>(handle)), 1u);
}

std::uint32_t store_value(Store handle)
{
    return static_cast<std::uint32_t>(handle);
}

Cert create_certificate(const unsigned char* bytes, std::uint32_t length)
{
    std::string text(reinterpret_cast<const char*>(bytes), length);
    // The three prefixes stand for bytes that parse. Other text is refused and leaves an error
    // code, and no context is made that would need freeing.
    if (!text.starts_with("EE:") && !text.starts_with("CA:") && !text.starts_with("NOTCA:")) {
        g_store.error = 0x8009310B;  // CRYPT_E_ASN1_BADTAG
        return Cert{};
    }
    g_store.certs[++g_store.next] = text;
    return Cert{g_store.next};
}

void free_certificate(Cert cert)
{
    // Freeing zero, or one context twice, fails here. A context never freed shows up in TearDown
    // instead.
    EXPECT_EQ(g_store.certs.erase(static_cast<std::uintptr_t>(cert)), 1u);
    g_store.created_links.erase(static_cast<std::uintptr_t>(cert));
}

// Follows the real function's results: 0 for no extension, with record left untouched, and 1 with
// the record filled in. "NOTCA:" gives 1 with fCA 0, which is the case that must not be taken for
// a CA.
int basic_constraints_ca(Cert cert, BasicConstraints* record)
{
    const std::string& text = g_store.certs.at(static_cast<std::uintptr_t>(cert));
    if (text.starts_with("EE:")) {
        return 0;
    }
    *record = {};
    if (text.starts_with("CA:")) {
        record->fCA = 1;
        if (text[3] != '-') {
            record->fPathLenConstraint = 1;
            // The number ends at the next colon, so "CA:2:root" gives 2. In "CA:-:root2" the dash
            // leaves the constraint flag at 0.
            record->dwPathLenConstraint = static_cast<std::uint32_t>(std::stoul(text.substr(3)));
        }
    }
    return 1;
}

// Store contexts are "entry index + 1" shifted by 32 bits, created contexts live in certs.
Cert entry_context(std::size_t index)
{
    // Two contexts of the same entry get different handles, so a reference that is not released
    // can be counted even when another one was.
    g_store.certs[++g_store.next] = "#" + std::to_string(index);
    return Cert{g_store.next};
}

std::size_t entry_of(Cert cert)
{
    const std::string& text = g_store.certs.at(static_cast<std::uintptr_t>(cert));
    // Catches a created context passed where a stored one is needed. For a stored one "#12" gives
    // 12.
    EXPECT_EQ(text[0], '#');
    return std::stoul(text.substr(1));
}

bool is_entry_context(Cert cert)
{
    return g_store.certs.at(static_cast<std::uintptr_t>(cert))[0] == '#';
}

Cert find_certificate(Store, Cert cert)
{
    const std::string& bytes = g_store.certs.at(static_cast<std::uintptr_t>(cert));
    for (std::size_t i = 0; i < g_store.entries.size(); ++i) {
        // Compares with the text of a created context. A removed entry reads "deleted" and so is
        // not found again.
        if (g_store.entries[i].bytes == bytes) {
            return entry_context(i);
        }
    }
    return Cert{};
}

// Replaces a copy of the same bytes; the stored copy has the added context's
// link, or none.
Cert add_certificate(Store, Cert cert)
{
    ++g_store.writes;
    const std::string bytes = g_store.certs.at(static_cast<std::uintptr_t>(cert));
    g_store.owner_events.push_back("add " + bytes);
    const auto link = g_store.created_links.find(static_cast<std::uintptr_t>(cert));
    const FakeEntry entry{bytes, link != g_store.created_links.end() ? std::optional(link->second) : std::nullopt};
    for (std::size_t i = 0; i < g_store.entries.size(); ++i) {
        if (g_store.entries[i].bytes == bytes) {
            g_store.entries[i] = entry;
            return entry_context(i);
        }
    }
    g_store.entries.push_back(entry);
    return entry_context(g_store.entries.size() - 1);
}

bool set_key_prov_info(Cert cert, const KeyProvInfo& info)
{
    // A link on a created context is only set aside until add_certificate picks it up, and is no
    // write to the store. A link on a stored entry changes it at once and counts as one.
    if (!is_entry_context(cert)) {
        g_store.created_links[static_cast<std::uintptr_t>(cert)] = info;
        return true;
    }
    ++g_store.writes;
    g_store.entries.at(entry_of(cert)).link = info;
    return true;
}

LinkRead get_key_prov_info(Cert cert, std::size_t limit, KeyProvInfo* info)
{
    EXPECT_TRUE(limit == kLinkReadLimit || limit == SIZE_MAX) << limit;  // the removal's buffer, or any size
    const FakeEntry& entry = g_store.entries.at(entry_of(cert));
    // Comes before the look at the link, so such an entry reports too_large even when it has one.
    // The caller's info is filled only on found.
    if (entry.link_too_large) {
        return LinkRead::too_large;
    }
    if (!entry.link) {
        return LinkRead::absent;
    }
    *info = *entry.link;
    return LinkRead::found;
}

Cert enum_certificates(Store, Cert previous)
{
    std::size_t next = 0;
    if (previous != Cert{}) {
        // The index has to be read before previous is freed, because it is kept in the text of
        // that context. Removed entries are still walked over, as they keep their places.
        next = entry_of(previous) + 1;
        free_certificate(previous);
    }
    return next < g_store.entries.size() ? entry_context(next) : Cert{};
}

Cert duplicate_certificate(Cert cert)
{
    return entry_context(entry_of(cert));
}

bool delete_certificate(Cert cert)
{
    // Deleted entries are marked, so that the indexes of the others stay.
    if (!g_store.delete_fails) {
        g_store.entries.at(entry_of(cert)).bytes = "deleted";
    }
    free_certificate(cert);
    return !g_store.delete_fails;
}

std::uint32_t last_error()
{
    return g_store.error;
}

std::string thumbprint(Cert cert)
{
    const std::string& text = g_store.certs.at(static_cast<std::uintptr_t>(cert));
    // A stored context is resolved to the bytes of its entry, so both kinds give the same text for
    // one certificate, for example "SHA1(EE:other)".
    return "SHA1(" + (text[0] == '#' ? g_store.entries.at(entry_of(cert)).bytes : text) + ")";
}
std::string subject(Cert)
{
    return {};
}
std::string encoded(Cert)
{
    return {};
}

std::u16string ansi_to_utf16(std::string_view text)
{
    // Widens byte by byte, which is right only for the ASCII texts used here. The code page
    // conversion is tested with the real store.
    return std::u16string(text.begin(), text.end());
}

std::string utf16_to_ansi(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}

}  // namespace store

namespace store_owner {

void note_certificate(const std::string& csp, const std::string& thumbprint)
{
    g_store.owner_events.push_back("note " + csp + " " + thumbprint);
}

void forget_certificates(const std::string& csp)
{
    g_store.owner_events.push_back("forget " + csp);
}

}  // namespace store_owner

namespace {

class CertpropTest : public ::testing::Test {
protected:
    // A member and not a literal, because a test changes it after certprop_configure has been
    // given its address.
    char reader[1024] = "Reader 0";

    void SetUp() override
    {
        clear_logged_lines();
        // Starts from fresh objects, so handles, error codes, entries and the write count do not
        // carry over from the test before.
        g_csp = FakeCsp{};
        g_store = FakeStore{};
        certprop_configure("Kit CSP", reader);
    }

    // Each test is thereby also a test for leaks: the maps hold live handles only, so anything
    // left in them was acquired and not released, on failure paths too.
    void TearDown() override
    {
        EXPECT_TRUE(g_csp.contexts.empty()) << "a provider context was not released";
        EXPECT_TRUE(g_csp.keys.empty()) << "a key was not destroyed";
        EXPECT_TRUE(g_store.open_stores.empty()) << "a store was not closed";
        EXPECT_TRUE(g_store.certs.empty()) << "a certificate context was not released";
    }

    // The entries still in the store, as "bytes|container|provider|key spec".
    std::vector<std::string> stored() const
    {
        std::vector<std::string> out;
        for (const FakeEntry& entry : g_store.entries) {
            // Entries marked as removed are left out, so the result is what a user would still
            // find in the store.
            if (entry.bytes == "deleted") {
                continue;
            }
            std::string text = entry.bytes;
            if (entry.link) {
                // A dash stands for a missing container or provider name. An entry without a link
                // is its bytes alone, with no bar.
                text += "|" + (entry.link->container ? store::utf16_to_ansi(*entry.link->container) : "-");
                text += "|" + (entry.link->provider ? store::utf16_to_ansi(*entry.link->provider) : "-");
                text += "|" + std::to_string(entry.link->key_spec);
                EXPECT_EQ(entry.link->prov_type, 1u);
                EXPECT_EQ(entry.link->flags, 0u);
            }
            out.push_back(text);
        }
        return out;
    }

    static std::vector<std::string> lines() { return log_texts(3); }

    static bool logged(const std::string& line)
    {
        // Held in a variable because both ends of the search must come from one vector, and
        // lines() returns a new one at each call.
        const std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

FakeKey cert(std::string bytes)
{
    // Fills only the first field, so the key reads without failure and claims its true length.
    return FakeKey{std::move(bytes)};
}

TEST_F(CertpropTest, NoCspNameTouchesNothingEitherWay)
{
    certprop_configure("", reader);
    // Linked to "Kit CSP", the name set before the test cleared it, so a removal that still used
    // the old setting would take this entry away.
    g_store.entries.push_back({"EE:a", store::KeyProvInfo{u"c", u"Kit CSP", 1, 0, 1}});
    change_vreader(1);
    change_vreader(0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"change_vreader(): no CSP name is set...",
                                                 "change_vreader(): no CSP name is set..."}));
    EXPECT_TRUE(g_csp.acquired.empty());
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(CertpropTest, ImportsEachContainerWithItsKeySpecAndLink)
{
    g_csp.containers = {
        {"both", cert("EE:both-x"), cert("EE:both-s")},
        {"sign", std::nullopt, cert("EE:sign-s")},
        {"nocert", FakeKey{}, cert("EE:unused")},
        {"readfail", FakeKey{"EE:r", true}, std::nullopt},
        {"nokey", std::nullopt, std::nullopt},
        {"ca", cert("CA:2:root"), std::nullopt},
        {"ca-nolen", cert("CA:-:root2"), std::nullopt},
        {"notca", cert("NOTCA:int"), std::nullopt},
        {"junk", cert("not a certificate"), std::nullopt},
        {"\\\\.\\Reader 0\\abs", cert("EE:abs"), std::nullopt},
        {"last", cert("EE:last"), std::nullopt},
    };
    change_vreader(1);

    // Every certificate opens the store, within one hold for the enumeration.
    EXPECT_EQ(g_store.opens_unheld, 0);
    EXPECT_FALSE(g_store.held);
    EXPECT_EQ(stored(), (std::vector<std::string>{
                            "EE:both-x|\\\\.\\Reader 0\\both|Kit CSP|1",
                            "EE:sign-s|\\\\.\\Reader 0\\sign|Kit CSP|2",
                            "NOTCA:int|\\\\.\\Reader 0\\notca|Kit CSP|1",
                            "EE:abs|\\\\.\\Reader 0\\abs|Kit CSP|1",
                            "EE:last|\\\\.\\Reader 0\\last|Kit CSP|1",
                        }));
    EXPECT_EQ(g_csp.acquired.front(), "\\\\.\\Reader 0\\");
    const std::vector<std::string> all = lines();
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2),
              (std::vector<std::string>{"change_vreader(): using CSP='Kit CSP' and reader='Reader 0'",
                                        "change_vreader(): enumerating all certificates using CSP='Kit CSP' and "
                                        "reader='Reader 0'"}));
    for (const char* line : {
             "change_vreader(): calling CryptAcquireContextA('\\\\.\\Reader 0\\both')...",
             "change_vreader(): importing certificate with ContainerName='both' and dwKeySpec=1",
             "change_vreader(): CryptGetUserKey(AT_KEYEXCHANGE): dwLe=0x8009000D",
             "change_vreader(): importing certificate with ContainerName='sign' and dwKeySpec=2",
             "change_vreader(): CryptGetUserKey(AT_SIGNATURE): dwLe=0x8009000D",
             "change_vreader(): reading certificate of dwCertLen=0x00000004",
             "ImportCert_cb: IS A CA CERTIFICATE: path len = 2",
             "ImportCert_cb: IS A CA CERTIFICATE: path len = -1",
             "ImportCert_cb(): CertCreateCertificateContext() error 0x8009310B",
             "change_vreader(): calling CryptAcquireContextA('\\\\.\\Reader 0\\abs')...",
             "ImportCert_cb: opening MY\\.Default physical store...",
         }) {
        EXPECT_TRUE(logged(line)) << line;
    }
    const auto key_line = [&all](const char* text) {
        return std::find_if(all.begin(), all.end(),
                            [&](const std::string& l) { return l.find(text) != std::string::npos; }) != all.end();
    };
    EXPECT_TRUE(key_line("KP_CERTIFICATE, NULL): dwLe=0x8010002C"));
    EXPECT_TRUE(key_line("KP_CERTIFICATE, dwCertLen=4): dwLe=0x80090020"));
}

TEST_F(CertpropTest, EmptyReaderEnumeratesWithoutContainerAndKeepsNames)
{
    // Changed after SetUp has configured the module, so the test also shows that the name is read
    // at the time of the call.
    reader[0] = '\0';
    g_csp.containers = {{"\\\\.\\Reader 0\\a", cert("EE:a"), std::nullopt}};
    change_vreader(1);
    EXPECT_EQ(g_csp.acquired, (std::vector<std::string>{"(null)", "\\\\.\\Reader 0\\a"}));
    EXPECT_EQ(stored(), (std::vector<std::string>{"EE:a|\\\\.\\Reader 0\\a|Kit CSP|1"}));
}

TEST_F(CertpropTest, FailedEnumerationContextOrNoContainerEndsQuietly)
{
    g_csp.acquire_fails = true;
    change_vreader(1);
    EXPECT_EQ(lines().back(), "change_vreader(): CryptAcquireContextA(): dwLe=0x8010000C");
    // The two opening lines and the one for the failure.
    EXPECT_EQ(lines().size(), 3u);

    clear_logged_lines();
    g_csp.acquire_fails = false;
    change_vreader(1);
    EXPECT_EQ(lines().size(), 2u) << "no container: nothing beyond the first lines";
}

TEST_F(CertpropTest, LongNamesAreSkippedAndTheRestGoesOn)
{
    // The first two names pass the enumeration but become too long with the reader prefix, so they
    // are skipped one at a time. The name of 1024 characters needs 1025 bytes and makes the
    // enumeration itself fail, so "unreached" is not seen.
    g_csp.containers = {{std::string(1013, 'n'), cert("EE:fits"), std::nullopt},
                        {std::string(1014, 'n'), cert("EE:long"), std::nullopt},
                        {"after", cert("EE:after"), std::nullopt},
                        {std::string(1024, 'x'), cert("EE:never"), std::nullopt},
                        {"unreached", cert("EE:unreached"), std::nullopt}};
    change_vreader(1);
    // 4 + 8 + 1 + 1013 = 1026 does not fit either: the reader prefix counts.
    std::vector<std::string> ids;
    for (const std::string& entry : stored()) {
        // Keeps the part before the first bar, or the whole text when the entry has no link.
        ids.push_back(entry.substr(0, entry.find('|')));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"EE:after"})) << "the enumeration ends at a name over 1023 bytes";
}

TEST_F(CertpropTest, MoreThanAnyTokenHoldsIsSkippedWithALine)
{
    // A certificate over 1 MiB is skipped, and one whose read claims more
    // bytes than the buffer holds; the next one is still imported.
    g_csp.containers = {{"big", cert("EE:" + std::string(1 << 20, 'b')), std::nullopt},
                        {"overrun", FakeKey{"EE:overrun", false, 1000}, std::nullopt},
                        {"small", cert("EE:small"), std::nullopt}};
    change_vreader(1);
    EXPECT_EQ(stored(), (std::vector<std::string>{"EE:small|\\\\.\\Reader 0\\small|Kit CSP|1"}));
    const std::vector<std::string> all = lines();
    // Only the end of the line is compared. It gives the claimed 1010 bytes as 0x3F2 against the
    // 10 bytes, 0xA, of "EE:overrun".
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& line) {
        return line.ends_with("KP_CERTIFICATE) gave dwCertLen=0x000003F2 for a buffer of 0x0000000A bytes: "
                              "'\\\\.\\Reader 0\\overrun' skipped");
    }));
    // The prefix "EE:" adds 3 bytes to the 1048576 of the filler, which makes 0x100003, just over
    // the limit.
    EXPECT_TRUE(logged("change_vreader(): a certificate of dwCertLen=0x00100003 is larger than the 0x00100000 bytes "
                       "taken: '\\\\.\\Reader 0\\big' skipped"));

    // An enumeration that does not end: the first 256 containers are read.
    g_store.entries.clear();
    clear_logged_lines();
    g_csp.containers.clear();
    // The bytes differ from one container to the next, since equal ones would replace each other
    // and the count would say nothing. Of the 300, c0 to c255 are taken and 44 are left.
    for (int i = 0; i < 300; ++i) {
        g_csp.containers.push_back({"c" + std::to_string(i), cert("EE:" + std::to_string(i)), std::nullopt});
    }
    change_vreader(1);
    EXPECT_EQ(stored().size(), 256u);
    EXPECT_EQ(lines().back(), "change_vreader(): the CSP enumerates more than 256 containers: the rest are skipped");
}

TEST_F(CertpropTest, AfterStopImportsNothingIsAdded)
{
    // In a child process: the stop holds for the rest of the process.
    g_csp.containers = {{"c", cert("EE:c"), std::nullopt}};
    // The child reports through its exit code, 0 only when the store is empty and the line was
    // logged. It leaves by _Exit, so neither TearDown nor any static destructor runs in it, and
    // the parent can still import in later tests.
    EXPECT_EXIT(
        {
            stop_imports();
            change_vreader(1);
            const bool skipped =
                logged("change_vreader(): shutting down: the certificate of '\\\\.\\Reader 0\\c' is not imported");
            std::_Exit(stored().empty() && skipped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The forced end: the linked certificates go through the store alone, no
// import comes after, and a store that cannot be had holds it up only for
// the time given. The children exit 0 when all is well.
TEST_F(CertpropTest, TheForcedRemovalUsesTheStoreAloneAndIsBounded)
{
    using store::KeyProvInfo;
    g_csp.containers = {{"c", cert("EE:c"), std::nullopt}};
    const auto remove_then_import = [this] {
        g_store.entries = {{"EE:1", KeyProvInfo{u"x", u"Kit CSP", 1, 0, 1}},
                           {"EE:2", KeyProvInfo{u"x", u"Other", 1, 0, 1}}};
        const bool in_time = remove_certificates_within(5000);
        const bool provider_untouched = g_csp.acquired.empty();
        change_vreader(1);
        const std::vector<std::string> left = {"EE:2|x|Other|1"};
        std::_Exit(in_time && provider_untouched && stored() == left ? 0 : 1);
    };
    const auto remove_from_a_store_that_hangs = [] {
        g_store.open_hangs = true;
        std::_Exit(remove_certificates_within(100) ? 1 : 0);
    };
    EXPECT_EXIT(remove_then_import(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(remove_from_a_store_that_hangs(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CertpropTest, ImportTwiceLeavesOneLinkedCopy)
{
    g_csp.containers = {{"c", cert("EE:c"), std::nullopt}};
    change_vreader(1);
    // The second import finds its own link, which names the same CSP, and replaces the entry
    // instead of adding another.
    change_vreader(1);
    EXPECT_EQ(stored(), (std::vector<std::string>{"EE:c|\\\\.\\Reader 0\\c|Kit CSP|1"}));
}

// The store gets each certificate with its link in one write, and keeps a
// copy that the user linked to another provider exactly as it is.
TEST_F(CertpropTest, StoredCopiesAreRelinkedInOneWriteUnlessLinkedToAnotherProvider)
{
    using store::KeyProvInfo;
    // A link with a missing or an empty provider name counts as belonging to nobody and is
    // replaced, just like an older link to the CSP itself. Only the name of another provider
    // protects a copy.
    g_store.entries = {
        {"EE:other", KeyProvInfo{u"software-copy", u"Other CSP", 1, 0, 2}},
        {"EE:nolink", std::nullopt},
        {"EE:ours", KeyProvInfo{u"old", u"Kit CSP", 1, 0, 2}},
        {"EE:noprov", KeyProvInfo{u"x", std::nullopt, 1, 0, 2}},
        {"EE:emptyprov", KeyProvInfo{u"x", u"", 1, 0, 2}},
    };
    for (const char* name : {"other", "nolink", "ours", "noprov", "emptyprov", "new"}) {
        g_csp.containers.push_back({name, cert(std::string("EE:") + name), std::nullopt});
    }
    change_vreader(1);
    EXPECT_EQ(stored(), (std::vector<std::string>{
                            "EE:other|software-copy|Other CSP|2",
                            "EE:nolink|\\\\.\\Reader 0\\nolink|Kit CSP|1",
                            "EE:ours|\\\\.\\Reader 0\\ours|Kit CSP|1",
                            "EE:noprov|\\\\.\\Reader 0\\noprov|Kit CSP|1",
                            "EE:emptyprov|\\\\.\\Reader 0\\emptyprov|Kit CSP|1",
                            "EE:new|\\\\.\\Reader 0\\new|Kit CSP|1",
                        }));
    // Six certificates are imported and "other" is not written, which leaves five. Adding first
    // and linking afterwards would have made ten.
    EXPECT_EQ(g_store.writes, 5) << "one write a certificate";
    const std::vector<std::string> all = lines();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& line) { return line.find("left as it is") != std::string::npos; }),
              1);
    EXPECT_TRUE(logged("ImportCert_cb: the store holds certificate SHA1(EE:other) linked to provider 'Other CSP'; it "
                       "is left as it is"));

    change_vreader(0);
    // The five entries written above now name the CSP and are removed, including those that were
    // in the store before the import.
    EXPECT_EQ(stored(), (std::vector<std::string>{"EE:other|software-copy|Other CSP|2"}));
}

TEST_F(CertpropTest, StoreThatDoesNotOpenAddsNothing)
{
    g_store.open_fails = true;
    const unsigned char bytes[] = "EE:x";
    // The length 4 leaves out the zero that ends the array, so the certificate is the text "EE:x".
    ImportCert_cb(4, "c", bytes, 1);
    EXPECT_TRUE(logged("ImportCert_cb: opening MY\\.Default physical store result: hPhyMyStore=0x00000000"));
    EXPECT_TRUE(g_store.entries.empty());

    clearMyStore();
    EXPECT_EQ(lines().back(), "clearMyStore: removing all maching certificates from store: hPhyMyStore:0x00000000");
}

TEST_F(CertpropTest, RemovalMatchesTheProviderNameAlone)
{
    using store::KeyProvInfo;
    // The comparison is exact, so "kit csp" stays. "EE:big" names the CSP but its link cannot be
    // read within the limit, so it stays too. "EE:2" goes although it names no container.
    g_store.entries = {
        {"EE:1", KeyProvInfo{u"x", u"Kit CSP", 1, 0, 1}},
        {"EE:other", KeyProvInfo{u"x", u"Other CSP", 1, 0, 1}},
        {"EE:case", KeyProvInfo{u"x", u"kit csp", 1, 0, 1}},
        {"EE:nolink", std::nullopt},
        {"EE:noprov", KeyProvInfo{u"x", std::nullopt, 1, 0, 1}},
        {"EE:big", KeyProvInfo{u"x", u"Kit CSP", 1, 0, 1}, true},
        {"EE:2", KeyProvInfo{std::nullopt, u"Kit CSP", 1, 0, 2}},
    };
    // The two matching entries are the first and the last, so the walk has to carry on after a
    // deletion and past the link that is too large.
    change_vreader(0);
    std::vector<std::string> ids;
    for (const std::string& entry : stored()) {
        ids.push_back(entry.substr(0, entry.find('|')));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"EE:other", "EE:case", "EE:nolink", "EE:noprov", "EE:big"}));
    EXPECT_TRUE(logged("change_vreader(): removing all certificates matching CSP='Kit CSP' or reader='Reader 0'"));
}

TEST_F(CertpropTest, EmptyCspNameAtStartUpRemovesOnlyEmptyProviderLinks)
{
    certprop_configure("", reader);
    g_store.entries = {{"EE:empty", store::KeyProvInfo{u"x", u"", 1, 0, 1}},
                       {"EE:kit", store::KeyProvInfo{u"x", u"Kit CSP", 1, 0, 1}}};
    // Called directly, because change_vreader(0) stops at the missing CSP name and would not reach
    // the store.
    clearMyStore();
    EXPECT_EQ(stored(), (std::vector<std::string>{"EE:kit|x|Kit CSP|1"}));
}

// The run's marker names each certificate before it is added, and goes only
// after a removal that took every linked certificate out.
TEST_F(CertpropTest, MarkerNamesEachAddFirstAndGoesAfterACompleteRemoval)
{
    g_csp.containers = {{"a", cert("EE:a"), std::nullopt}, {"ca", cert("CA:-:r"), std::nullopt}};
    change_vreader(1);
    change_vreader(0);
    EXPECT_EQ(g_store.owner_events,
              (std::vector<std::string>{"note Kit CSP SHA1(EE:a)", "add EE:a", "forget Kit CSP"}));

    g_store.owner_events.clear();
    g_store.entries.push_back({"EE:b", store::KeyProvInfo{u"x", u"Kit CSP", 1, 0, 1}});
    g_store.delete_fails = true;
    change_vreader(0);
    g_store.delete_fails = false;
    g_store.open_fails = true;
    clearMyStore();
    EXPECT_TRUE(g_store.owner_events.empty()) << g_store.owner_events.front();
    g_store.open_fails = false;
}

}  // namespace
