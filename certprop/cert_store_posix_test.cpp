// The Linux store: CryptoAPI-like semantics, the entry format, and the disk
// properties (private, no symbolic link followed, damaged files left alone,
// whole entries after a crash or with two writers).
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "certprop/cert_store.h"
#include "certprop/cert_store_posix_entry.h"
#include "certprop/cert_store_posix_errors.h"
#include "log/log.h"
#include "testsupport/store_home_posix.h"
#include "testsupport/test_certs.h"

namespace fs = std::filesystem;
using namespace store;

namespace {

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

Cert make_cert(const std::string& der)
{
    return create_certificate(reinterpret_cast<const unsigned char*>(der.data()),
                              static_cast<std::uint32_t>(der.size()));
}

// Certificates are made once: key generation is the slow part.
const std::vector<std::string>& certs()
{
    static const std::vector<std::string> made = [] {
        constexpr int kCerts = 24;
        std::vector<std::string> out;
        out.reserve(kCerts);
        for (int i = 0; i < kCerts; ++i) {
            out.push_back(testcerts::make_end_entity("cert " + std::to_string(i)));
        }
        return out;
    }();
    return made;
}

KeyProvInfo link(std::optional<std::u16string> container, std::optional<std::u16string> provider,
                 std::uint32_t key_spec = 1)
{
    KeyProvInfo info;
    info.container = std::move(container);
    info.provider = std::move(provider);
    info.prov_type = 1;
    info.key_spec = key_spec;
    return info;
}

bool same_link(const KeyProvInfo& a, const KeyProvInfo& b)
{
    return a.container == b.container && a.provider == b.provider && a.prov_type == b.prov_type && a.flags == b.flags &&
           a.key_spec == b.key_spec;
}

// Each test gets its own XDG_DATA_HOME and the log on standard error.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log_to_console = 1;
        g_log_level = 3;
    }

    fs::path store_dir() const { return home_.store_dir(); }

    // In a child: as root, gives the folder to nobody and becomes nobody, for
    // whom file modes hold.
    bool drop_root() const
    {
        if (geteuid() != 0) {
            return true;
        }
        const passwd* nobody = getpwnam("nobody");
        for (const auto& item : fs::recursive_directory_iterator(root_)) {
            lchown(item.path().c_str(), nobody->pw_uid, nobody->pw_gid);
        }
        return chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid) == 0 && setgid(nobody->pw_gid) == 0 &&
               setuid(nobody->pw_uid) == 0;
    }

    // Takes the folder back after drop_root.
    void take_back() const
    {
        for (const auto& item : fs::recursive_directory_iterator(root_)) {
            lchown(item.path().c_str(), geteuid(), getegid());
        }
        chown(root_.c_str(), geteuid(), getegid());
    }
    fs::path entry_path(const std::string& der) const
    {
        Cert cert = make_cert(der);
        fs::path path = store_dir() / (thumbprint(cert) + ".pem");
        free_certificate(cert);
        return path;
    }

    // Adds the certificate in one write, with the link when given; the
    // store's copy is released.
    static bool add(Store store, const std::string& der, const std::optional<KeyProvInfo>& info = std::nullopt)
    {
        Cert cert = make_cert(der);
        if (info) {
            set_key_prov_info(cert, *info);
        }
        Cert stored = add_certificate(store, cert);
        free_certificate(cert);
        free_certificate(stored);
        return stored != Cert{};
    }

    // The thumbprints in enumeration order.
    static std::vector<std::string> list(Store store)
    {
        std::vector<std::string> out;
        for (Cert cert = enum_certificates(store, Cert{}); cert != Cert{}; cert = enum_certificates(store, cert)) {
            out.push_back(thumbprint(cert));
        }
        return out;
    }

    static std::optional<KeyProvInfo> link_of(Store store, const std::string& der)
    {
        Cert wanted = make_cert(der);
        std::optional<KeyProvInfo> out;
        for (Cert cert = enum_certificates(store, Cert{}); cert != Cert{}; cert = enum_certificates(store, cert)) {
            KeyProvInfo info;
            if (thumbprint(cert) == thumbprint(wanted) &&
                get_key_prov_info(cert, kLinkReadLimit, &info) == LinkRead::found) {
                out = info;
            }
        }
        free_certificate(wanted);
        return out;
    }

    const StoreHome home_;
    const fs::path root_ = home_.root();
};

TEST_F(StoreTest, AddWithReplaceLeavesOneCopyWithTheAddedContextsProperties)
{
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    ASSERT_TRUE(add(store, certs()[0], link(u"old", u"CSP")));
    ASSERT_TRUE(add(store, certs()[0]));  // the same certificate again, without a link
    EXPECT_EQ(list(store).size(), 1u);
    EXPECT_FALSE(link_of(store, certs()[0]));
    ASSERT_TRUE(add(store, certs()[0], link(u"new", u"CSP", 2)));

    // The copy a find gives is the stored one: a link set on it is written.
    Cert cert = make_cert(certs()[0]);
    Cert found = find_certificate(store, cert);
    ASSERT_NE(found, Cert{});
    KeyProvInfo found_link;
    ASSERT_EQ(get_key_prov_info(found, kLinkReadLimit, &found_link), LinkRead::found);
    EXPECT_TRUE(same_link(found_link, link(u"new", u"CSP", 2)));
    EXPECT_TRUE(set_key_prov_info(found, link(u"again", u"CSP", 2)));
    EXPECT_EQ(link_of(store, certs()[0])->container, u"again");
    EXPECT_TRUE(set_key_prov_info(found, link(u"new", u"CSP", 2)));
    free_certificate(found);
    free_certificate(cert);
    cert = make_cert(certs()[1]);
    EXPECT_EQ(find_certificate(store, cert), Cert{});
    EXPECT_EQ(last_error(), kCryptENotFound);
    free_certificate(cert);
    close_store(store);

    store = open_my_store();
    ASSERT_NE(store, Store{});
    EXPECT_EQ(list(store).size(), 1u);
    const std::optional<KeyProvInfo> read = link_of(store, certs()[0]);
    ASSERT_TRUE(read);
    EXPECT_TRUE(same_link(*read, link(u"new", u"CSP", 2)));
    close_store(store);

    std::size_t files = 0;
    for (const auto& item : fs::directory_iterator(store_dir())) {
        files += item.path().extension() == ".pem";
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(StoreTest, LinkSurvivesReopeningAndEntriesReadWithOpenssl)
{
    const std::vector<KeyProvInfo> links = {
        link(u"\\\\.\\Reader 0\\container", u"Token CSP"),
        link(u"container", std::nullopt),  // no provider
        link(u"container", u""),           // an empty provider
        link(std::nullopt, u"Token CSP", 2),
        link(u"\u00e9\u4e2d\U0001F600 \"quoted\" back\\slash \t\n\x7f", u"CSP"),
        link(std::u16string(1, char16_t(0xD800)) + u"x" + std::u16string(1, char16_t(0xDC00)), u"lone surrogates"),
    };
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    for (std::size_t i = 0; i < links.size(); ++i) {
        ASSERT_TRUE(add(store, certs()[i], links[i]));
    }
    close_store(store);

    store = open_my_store();
    ASSERT_NE(store, Store{});
    for (std::size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        const std::optional<KeyProvInfo> read = link_of(store, certs()[i]);
        ASSERT_TRUE(read);
        EXPECT_TRUE(same_link(*read, links[i]));
        const std::string command = "openssl x509 -noout -in '" + entry_path(certs()[i]).string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    close_store(store);
}

TEST_F(StoreTest, LinkLargerThanTheLimitReadsAsTooLarge)
{
    // 48 bytes of record, "P" with its NUL, and the container with its NUL:
    // a container of 8165 characters fills 16384 bytes exactly.
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    ASSERT_TRUE(add(store, certs()[0], link(std::u16string(8165, u'c'), u"P")));
    ASSERT_TRUE(add(store, certs()[1], link(std::u16string(8166, u'c'), u"P")));
    ASSERT_TRUE(add(store, certs()[2]));
    close_store(store);

    store = open_my_store();
    ASSERT_NE(store, Store{});
    std::map<std::string, std::pair<LinkRead, std::uint32_t>> read;
    for (Cert cert = enum_certificates(store, Cert{}); cert != Cert{}; cert = enum_certificates(store, cert)) {
        KeyProvInfo info;
        const LinkRead result = get_key_prov_info(cert, kLinkReadLimit, &info);
        read[thumbprint(cert)] = {result, result == LinkRead::found ? 0 : last_error()};
    }
    close_store(store);
    auto read_of = [&](const std::string& der) {
        Cert cert = make_cert(der);
        const auto result = read[thumbprint(cert)];
        free_certificate(cert);
        return result;
    };
    EXPECT_EQ(read_of(certs()[0]), std::make_pair(LinkRead::found, 0u));
    EXPECT_EQ(read_of(certs()[1]), std::make_pair(LinkRead::too_large, kErrorMoreData));
    EXPECT_EQ(read_of(certs()[2]), std::make_pair(LinkRead::absent, kCryptENotFound));
}

TEST_F(StoreTest, EnumeratesInThumbprintOrderAndDeletesWhatItFound)
{
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(add(store, certs()[i]));
    }
    std::vector<std::string> found = list(store);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));

    std::vector<Cert> collected;
    for (Cert cert = enum_certificates(store, Cert{}); cert != Cert{}; cert = enum_certificates(store, cert)) {
        collected.push_back(duplicate_certificate(cert));
    }
    Cert again = duplicate_certificate(collected[0]);
    for (Cert cert : collected) {
        EXPECT_TRUE(delete_certificate(cert));
    }
    EXPECT_TRUE(delete_certificate(again));  // its entry is gone already
    EXPECT_TRUE(list(store).empty());

    // A stored context kept past the store's close changes nothing.
    Cert created = make_cert(certs()[0]);
    Cert kept = add_certificate(store, created);
    free_certificate(created);
    close_store(store);
    EXPECT_FALSE(set_key_prov_info(kept, link(u"c", u"p")));
    EXPECT_EQ(last_error(), kErrorInvalidHandle);
    EXPECT_FALSE(delete_certificate(kept));
    EXPECT_EQ(last_error(), kErrorInvalidHandle);
    EXPECT_TRUE(fs::exists(entry_path(certs()[0])));
    fs::remove(entry_path(certs()[0]));

    for (const auto& item : fs::directory_iterator(store_dir())) {
        EXPECT_NE(item.path().extension(), ".pem") << item.path();
    }
}

TEST_F(StoreTest, FoldersAre0700AndFiles0600WhateverTheUmask)
{
    const mode_t saved = umask(0);
    Store store = open_my_store();
    umask(saved);
    ASSERT_NE(store, Store{});
    ASSERT_TRUE(add(store, certs()[0], link(u"c", u"p")));
    close_store(store);
    for (const fs::path& folder : {store_dir(), store_dir().parent_path(), store_dir().parent_path().parent_path()}) {
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
    for (const auto& item : fs::directory_iterator(store_dir())) {
        EXPECT_EQ(item.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << item.path();
    }
}

TEST_F(StoreTest, PlantedSymbolicLinksAreNotFollowed)
{
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    // A folder of the chain replaced by a link: the store does not open.
    for (const fs::path& folder : {root_ / "data" / "pellomar", root_ / "data" / "pellomar" / "MY", store_dir()}) {
        SCOPED_TRACE(folder);
        fs::remove_all(root_ / "data");
        fs::create_directories(folder.parent_path());
        fs::create_directory_symlink(elsewhere, folder);
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_my_store(), Store{});
        EXPECT_EQ(last_error(), kErrorAccessDenied);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("open_my_store: "), std::string::npos);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    // An entry that is a link to a valid entry elsewhere is skipped.
    fs::remove_all(root_ / "data");
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    ASSERT_TRUE(add(store, certs()[0]));
    close_store(store);
    fs::rename(entry_path(certs()[0]), elsewhere / "entry");
    fs::create_symlink(elsewhere / "entry", entry_path(certs()[0]));
    store = open_my_store();
    ASSERT_NE(store, Store{});
    EXPECT_TRUE(list(store).empty());
    close_store(store);
}

TEST_F(StoreTest, FolderOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the folder away";
    }
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    close_store(store);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(store_dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_my_store(), Store{});
    EXPECT_EQ(last_error(), kErrorAccessDenied);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("open_my_store: the folder '" + store_dir().string() + "' belongs to user"), std::string::npos)
        << log;
}

TEST_F(StoreTest, DamagedAndForeignFilesAreSkippedAndLeftAsTheyAre)
{
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    ASSERT_TRUE(add(store, certs()[0], link(u"c", u"p")));
    ASSERT_TRUE(add(store, certs()[1]));
    close_store(store);

    // A cut entry, another certificate under a wrong name, a foreign file.
    const std::string whole = read_bytes(entry_path(certs()[1]));
    const std::vector<std::pair<fs::path, std::string>> planted = {
        {entry_path(certs()[1]), whole.substr(0, whole.size() / 2)},
        {entry_path(certs()[2]), whole},
        {store_dir() / "notes.txt", "not an entry\n"},
    };
    for (const auto& [path, bytes] : planted) {
        write_bytes(path, bytes);
    }

    store = open_my_store();
    ASSERT_NE(store, Store{});
    testing::internal::CaptureStderr();
    EXPECT_EQ(list(store).size(), 1u);
    std::string log = testing::internal::GetCapturedStderr();
    for (const auto& [path, bytes] : planted) {
        EXPECT_NE(log.find(path.filename().string()), std::string::npos) << log;
    }
    ASSERT_TRUE(add(store, certs()[3]));
    Cert first = enum_certificates(store, Cert{});
    EXPECT_TRUE(delete_certificate(first));

    // Neither an add nor a link writes over a file at the name that is not
    // an entry of the store.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(add(store, certs()[1], link(u"c", u"p")));
    EXPECT_EQ(last_error(), kCryptEExists);
    EXPECT_FALSE(add(store, certs()[2]));
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cert_store: '" + planted[0].first.string() +
                       "' is not an entry of this store (damaged); it is "
                       "left as it is"),
              std::string::npos)
        << log;
    close_store(store);
    for (const auto& [path, bytes] : planted) {
        EXPECT_EQ(read_bytes(path), bytes) << path;
    }
}

// Runs body in a child process and gives its exit status (0 when body gave
// true); skip is 77.
template <typename Body>
int in_child(Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(StoreTest, ReadOnlyFolderFailsTheAddAndLosesNothing)
{
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    ASSERT_TRUE(add(store, certs()[0], link(u"c", u"p")));
    close_store(store);
    const std::string before = read_bytes(entry_path(certs()[0]));

    // Root writes into read-only folders: the child runs as nobody then.
    const int status = in_child([&]() -> int {
        if (!drop_root()) {
            return 10;
        }
        chmod(store_dir().c_str(), 0500);
        Store store = open_my_store();
        if (store == Store{}) {
            return 11;
        }
        Cert cert = make_cert(certs()[1]);
        const bool added = add_certificate(store, cert) != Cert{};
        const std::uint32_t error = last_error();
        Cert first = enum_certificates(store, Cert{});
        const bool deleted = delete_certificate(first);
        const std::uint32_t delete_error = last_error();
        free_certificate(cert);
        close_store(store);
        return added                                ? 12
               : error != kErrorAccessDenied        ? 13
               : deleted                            ? 14
               : delete_error != kErrorAccessDenied ? 15
                                                    : 0;
    });
    EXPECT_EQ(status, 0);
    take_back();
    std::error_code ignored;
    fs::permissions(store_dir(), fs::perms::owner_all, ignored);
    EXPECT_EQ(read_bytes(entry_path(certs()[0])), before);
    store = open_my_store();
    ASSERT_NE(store, Store{});
    EXPECT_EQ(list(store).size(), 1u);
    close_store(store);
}

// Without its lock the store opens for reading only: a lock file that is
// there but cannot be opened must not let a write through unlocked.
TEST_F(StoreTest, ALockFileThatCannotBeOpenedLeavesTheStoreReadOnly)
{
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    ASSERT_TRUE(add(store, certs()[0], link(u"c", u"p")));
    close_store(store);
    const std::string before = read_bytes(entry_path(certs()[0]));

    // Root opens any file: the child runs as nobody then.
    const int status = in_child([&]() -> int {
        if (!drop_root() || chmod((store_dir() / ".lock").c_str(), 0) != 0) {
            return 10;
        }
        testing::internal::CaptureStderr();
        Store store = open_my_store();
        const std::string log = testing::internal::GetCapturedStderr();
        if (store == Store{} || log.find("cannot open the lock file") == std::string::npos ||
            log.find("the store is open for reading only") == std::string::npos) {
            return 11;
        }
        const bool listed = list(store).size() == 1;
        const bool added = add(store, certs()[1]);
        const std::uint32_t add_error = last_error();
        Cert first = enum_certificates(store, Cert{});
        const bool relinked = set_key_prov_info(first, link(u"x", u"q"));
        const std::uint32_t link_error = last_error();
        const bool deleted = delete_certificate(first);
        const std::uint32_t delete_error = last_error();
        close_store(store);
        return !listed                              ? 12
               : added                              ? 13
               : add_error != kErrorAccessDenied    ? 14
               : relinked                           ? 15
               : link_error != kErrorAccessDenied   ? 16
               : deleted                            ? 17
               : delete_error != kErrorAccessDenied ? 18
                                                    : 0;
    });
    EXPECT_EQ(status, 0);
    take_back();
    EXPECT_EQ(read_bytes(entry_path(certs()[0])), before);
    EXPECT_FALSE(fs::exists(entry_path(certs()[1])));
}

TEST_F(StoreTest, FullDiskFailsTheAddWithDiskFullAndLosesNothing)
{
    const int status = in_child([&]() -> int {
        // A small file system of our own, in a mount namespace of our own.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return 77;
        }
        fs::create_directories(root_ / "data");
        if (mount("tmpfs", (root_ / "data").c_str(), "tmpfs", 0, "size=64k") != 0) {
            return 77;
        }
        Store store = open_my_store();
        if (store == Store{} || !add(store, certs()[0], link(u"c", u"p"))) {
            return 10;
        }
        const std::string before = read_bytes(entry_path(certs()[0]));
        {
            std::ofstream filler(root_ / "data" / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size())) {
                filler.flush();
            }
        }
        const bool linked = add(store, certs()[1], link(u"c", u"p"));
        const std::uint32_t error = last_error();
        Cert first = enum_certificates(store, Cert{});
        const bool relinked = set_key_prov_info(first, link(std::u16string(8000, u'x'), u"p"));
        const std::uint32_t set_error = last_error();
        free_certificate(first);
        close_store(store);
        store = open_my_store();
        const bool whole = list(store).size() == 1 && read_bytes(entry_path(certs()[0])) == before;
        close_store(store);
        return linked                        ? 11
               : error != kErrorDiskFull     ? 12
               : relinked                    ? 13
               : set_error != kErrorDiskFull ? 14
               : whole                       ? 0
                                             : 15;
    });
    if (status == 77) {
        GTEST_SKIP() << "no mount namespace for a small file system";
    }
    EXPECT_EQ(status, 0);
}

// The lock is taken per change: a process that holds it (stopped, hung)
// keeps a change back for a few seconds only, the store still opens and
// reads, and nothing in it is lost.
TEST_F(StoreTest, AProcessHoldingTheLockTooLongFailsTheChangeOnly)
{
    Store first = open_my_store();
    ASSERT_NE(first, Store{});
    ASSERT_TRUE(add(first, certs()[0], link(u"c", u"p")));
    close_store(first);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open((store_dir() / ".lock").c_str(), O_RDWR);
        const bool locked = fd >= 0 && flock(fd, LOCK_EX) == 0;
        (void)!write(ready[1], locked ? "1" : "0", 1);
        sleep(30);
        _exit(0);
    }
    close(ready[1]);
    char locked = 0;
    ASSERT_EQ(read(ready[0], &locked, 1), 1);
    close(ready[0]);
    ASSERT_EQ(locked, '1');

    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    EXPECT_TRUE(link_of(store, certs()[0]));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(add(store, certs()[1]));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(last_error(), kErrorLockViolation);
    EXPECT_NE(log.find("is held by another process for more than 5000 ms; the store is not changed"), std::string::npos)
        << log;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(add(store, certs()[1]));
    EXPECT_EQ(list(store).size(), 2u);
    close_store(store);
}

// A store open in this process keeps no other from changing the store, as
// the end of a session does while an import has it open.
TEST_F(StoreTest, TwoStoresOpenAtOnceInOneProcessBothChangeIt)
{
    Store first = open_my_store();
    ASSERT_NE(first, Store{});
    ASSERT_TRUE(add(first, certs()[0]));
    Store second = open_my_store();
    ASSERT_NE(second, Store{});
    ASSERT_TRUE(add(second, certs()[1]));
    ASSERT_TRUE(add(first, certs()[2]));
    Cert cert = enum_certificates(second, Cert{});
    ASSERT_NE(cert, Cert{});
    EXPECT_TRUE(delete_certificate(cert));
    EXPECT_EQ(list(first).size(), 2u);
    close_store(second);
    close_store(first);
}

// Held for one enumeration, the stores share the folder opened first: an
// open in the middle does not walk the chain again; after the release it does.
TEST_F(StoreTest, AHeldStoreKeepsItsFolderAcrossOpens)
{
    hold_my_store();
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    ASSERT_TRUE(add(store, certs()[0]));
    close_store(store);
    const fs::path moved = store_dir().parent_path() / "moved";
    fs::rename(store_dir(), moved);
    store = open_my_store();
    ASSERT_NE(store, Store{});
    EXPECT_TRUE(add(store, certs()[1]));
    close_store(store);
    release_my_store();
    EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator()), 3) << "two entries and the lock";
    EXPECT_FALSE(fs::exists(store_dir()));

    store = open_my_store();
    ASSERT_NE(store, Store{});
    EXPECT_TRUE(list(store).empty());
    close_store(store);
    EXPECT_TRUE(fs::exists(store_dir()));
}

// A power loss after an unflushed rename leaves an entry empty or zero-filled:
// such a file counts as absent, an add replaces it, an enumeration drops it;
// a file with any other content stays as it is.
TEST_F(StoreTest, EmptiedEntriesCountAsAbsent)
{
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(add(store, certs()[i], link(u"c", u"p")));
    }
    close_store(store);
    const std::size_t size = fs::file_size(entry_path(certs()[0]));
    const std::string stray = std::string(size - 1, '\0') + "x";
    const std::vector<std::pair<int, std::string>> planted = {
        {0, ""}, {1, std::string(size, '\0')}, {2, std::string(size, '\0')}, {3, std::string(1, '\0')}, {4, stray}};
    for (const auto& [i, bytes] : planted) {
        write_bytes(entry_path(certs()[i]), bytes);
    }

    store = open_my_store();
    ASSERT_NE(store, Store{});
    testing::internal::CaptureStderr();
    for (int i : {0, 1}) {
        Cert cert = make_cert(certs()[i]);
        EXPECT_EQ(find_certificate(store, cert), Cert{});
        EXPECT_EQ(last_error(), kCryptENotFound);
        free_certificate(cert);
        EXPECT_TRUE(add(store, certs()[i], link(u"new", u"p"))) << i;
        EXPECT_EQ(link_of(store, certs()[i])->container, u"new");
    }
    EXPECT_EQ(list(store).size(), 2u);
    const std::string log = testing::internal::GetCapturedStderr();
    for (int i : {2, 3}) {
        EXPECT_FALSE(fs::exists(entry_path(certs()[i]))) << i;
        EXPECT_NE(log.find("cert_store: removed '" + entry_path(certs()[i]).string() + "': an empty entry"),
                  std::string::npos)
            << log;
    }
    EXPECT_NE(log.find("skipping '" + entry_path(certs()[4]).string() + "': damaged"), std::string::npos) << log;
    EXPECT_EQ(read_bytes(entry_path(certs()[4])), stray);

    // Deleting a stored context whose entry was emptied meanwhile removes it.
    Cert first = enum_certificates(store, Cert{});
    const fs::path emptied = store_dir() / (thumbprint(first) + ".pem");
    write_bytes(emptied, std::string(size, '\0'));
    EXPECT_TRUE(delete_certificate(first));
    EXPECT_FALSE(fs::exists(emptied));
    close_store(store);
}

TEST_F(StoreTest, TwoProcessesAddingAtOnceLeaveEveryEntryWhole)
{
    constexpr int kEach = 10;
    const std::vector<std::string>& all = certs();
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                Store store = open_my_store();
                if (store == Store{} ||
                    !add(store, all[child * kEach + i], link(u"c" + std::u16string(1, u'0' + i), u"p"))) {
                    _exit(1);
                }
                close_store(store);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    testing::internal::CaptureStderr();
    Store store = open_my_store();
    const std::size_t listed = list(store).size();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(store, Store{});
    EXPECT_EQ(listed, 2u * kEach);
    for (int i = 0; i < 2 * kEach; ++i) {
        EXPECT_TRUE(link_of(store, all[i]));
    }
    EXPECT_EQ(log, "");
    close_store(store);
}

TEST_F(StoreTest, WriterKilledInTheMiddleLeavesNoHalfEntry)
{
    Store store = open_my_store();
    ASSERT_NE(store, Store{});
    ASSERT_TRUE(add(store, certs()[0], link(u"c", u"p")));
    close_store(store);
    const std::string before = read_bytes(entry_path(certs()[0]));

    const pid_t pid = fork();
    if (pid == 0) {
        setenv("PELLOMAR_STORE_TEST_WRITE_DELAY_MS", "60000", 1);
        Store store = open_my_store();
        // Replaces the first entry and adds another: both writes stall.
        add(store, certs()[0]);
        add(store, certs()[1]);
        _exit(0);
    }
    // Wait until the child's temporary file holds its first half.
    auto is_temp = [](const fs::directory_entry& item) { return item.path().filename().string().starts_with(".tmp-"); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < deadline) {
        for (const auto& item : fs::directory_iterator(store_dir())) {
            writing = writing || (is_temp(item) && item.file_size() > 0);
        }
        if (!writing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(writing);

    store = open_my_store();
    ASSERT_NE(store, Store{});
    EXPECT_EQ(list(store).size(), 1u);
    const std::optional<KeyProvInfo> read = link_of(store, certs()[0]);
    ASSERT_TRUE(read);  // the old entry, whole, with its link
    EXPECT_TRUE(same_link(*read, link(u"c", u"p")));
    close_store(store);
    EXPECT_EQ(read_bytes(entry_path(certs()[0])), before);
    for (const auto& item : fs::directory_iterator(store_dir())) {
        EXPECT_FALSE(is_temp(item)) << "the stale temporary file is cleaned up: " << item.path();
    }
}

TEST_F(StoreTest, WritersKilledAtRandomMomentsLeaveOnlyWholeEntries)
{
    const std::vector<std::string>& all = certs();
    std::srand(static_cast<unsigned>(getpid()));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = fork();
        if (pid == 0) {
            for (unsigned i = 0;; ++i) {
                Store store = open_my_store();
                add(store, all[i % 8], link(std::u16string(1 + i % 300, u'c'), u"p"));
                close_store(store);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        testing::internal::CaptureStderr();
        Store store = open_my_store();
        std::vector<KeyProvInfo> links;
        std::size_t unlinked = 0;
        for (Cert cert = enum_certificates(store, Cert{}); cert != Cert{}; cert = enum_certificates(store, cert)) {
            KeyProvInfo info;
            if (get_key_prov_info(cert, kLinkReadLimit, &info) == LinkRead::found) {
                links.push_back(info);
            } else {
                ++unlinked;
            }
        }
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(store, Store{});
        EXPECT_EQ(log, "");
        EXPECT_EQ(unlinked, 0u) << "each entry goes in with its link, in one write";
        for (const KeyProvInfo& info : links) {
            EXPECT_EQ(info.provider, u"p");
            EXPECT_EQ(info.container->find_first_not_of(u'c'), std::u16string::npos);
        }
        close_store(store);
    }
}

TEST(CertStoreCertificate, DecodesExactlyTheGivenBytes)
{
    const std::string& der = certs()[0];
    Cert cert = make_cert(der);
    ASSERT_NE(cert, Cert{});
    EXPECT_EQ(encoded(cert), der);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    std::string expected;
    for (unsigned char byte : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", byte);
        expected += two;
    }
    EXPECT_EQ(thumbprint(cert), expected);
    EXPECT_EQ(subject(cert), "CN=cert 0, O=pellomar");
    free_certificate(cert);

    EXPECT_EQ(make_cert(der + std::string(1, '\0')), Cert{});
    EXPECT_EQ(last_error(), kCryptEAsn1Badtag);
    EXPECT_EQ(make_cert(der.substr(0, der.size() - 1)), Cert{});
    EXPECT_EQ(make_cert("not a certificate"), Cert{});
    EXPECT_EQ(last_error(), kCryptEAsn1Badtag);
    EXPECT_EQ(create_certificate(nullptr, 0), Cert{});
    EXPECT_EQ(last_error(), kCryptEAsn1Eod);
}

TEST(CertStoreCertificate, BasicConstraints)
{
    using C = testcerts::CertSpec::Constraints;
    struct Case {
        const char* name;
        testcerts::CertSpec spec;
        int result;
        BasicConstraints record;
    };
    const Case cases[] = {
        {"no extension", {"a", C::none, {}, {}}, 0, {}},
        {"end entity", {"a", C::end_entity, {}, {}}, 1, {0, 0, 0}},
        {"CA", {"a", C::ca, {}, {}}, 1, {1, 0, 0}},
        {"CA with path length", {"a", C::ca, 3, {}}, 1, {1, 1, 3}},
        {"CA with path length 0", {"a", C::ca, 0, {}}, 1, {1, 1, 0}},
        {"does not decode", {"a", C::none, {}, std::string("\x30\x03\x01\x01", 4)}, 0, {}},
        {"trailing bytes", {"a", C::none, {}, std::string("\x30\x03\x01\x01\xff\x00", 6)}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string der = testcerts::make_certificate(c.spec);
        Cert cert = make_cert(der);
        ASSERT_NE(cert, Cert{});
        BasicConstraints record{7, 7, 7};
        EXPECT_EQ(basic_constraints_ca(cert, &record), c.result);
        if (c.result == 1) {
            EXPECT_EQ(record.fCA, c.record.fCA);
            EXPECT_EQ(record.fPathLenConstraint, c.record.fPathLenConstraint);
            EXPECT_EQ(record.dwPathLenConstraint, c.record.dwPathLenConstraint);
        }
        free_certificate(cert);
    }
}

TEST(CertStoreText, AnsiIsUtf8WithStrayBytesAsLatin1)
{
    EXPECT_EQ(ansi_to_utf16("abc"), u"abc");
    EXPECT_EQ(ansi_to_utf16("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), u"\u00e9\u4e2d\U0001F600");
    EXPECT_EQ(ansi_to_utf16("a\xe9z"), u"a\u00e9z");                  // a stray byte
    EXPECT_EQ(ansi_to_utf16("\xc0\xaf"), u"\u00c0\u00af");            // overlong
    EXPECT_EQ(ansi_to_utf16("\xed\xa0\x80"), u"\u00ed\u00a0\u0080");  // a surrogate in UTF-8
    EXPECT_EQ(ansi_to_utf16("\xe4\xb8"), u"\u00e4\u00b8");            // cut
    EXPECT_EQ(ansi_to_utf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));

    EXPECT_EQ(utf16_to_ansi(u"\u00e9\u4e2d\U0001F600"), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
    EXPECT_EQ(utf16_to_ansi(std::u16string(1, char16_t(0xD800)) + u"x"), "?x");
    EXPECT_EQ(utf16_to_ansi(ansi_to_utf16("a\xe9z")), "a\xc3\xa9z");  // the stray byte comes back as UTF-8
}

TEST(CertStoreEntry, FormatReadsBackAndIsTheOnlySpellingAccepted)
{
    const StoreEntry entry{certs()[0], link(u"a\"b\\c\u0001\u00e9", std::nullopt, 2)};
    const std::string bytes = format_store_entry(entry);
    const std::optional<StoreEntry> read = parse_store_entry(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->der, entry.der);
    ASSERT_TRUE(read->link);
    EXPECT_TRUE(same_link(*read->link, *entry.link));
    EXPECT_NE(bytes.find("container \"a\\\"b\\\\c\\u0001\xc3\xa9\"\nprovider -\n"), std::string::npos) << bytes;

    const StoreEntry unlinked{certs()[0], std::nullopt};
    ASSERT_TRUE(parse_store_entry(format_store_entry(unlinked)));
    EXPECT_FALSE(parse_store_entry(format_store_entry(unlinked))->link);

    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = bytes;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::vector<std::string> rejected = {
        "",
        bytes.substr(0, bytes.size() - 1),      // no final line feed
        bytes + "\n",                           // trailing text
        replaced("entry 1", "entry 2"),         // another version
        replaced("key_spec 2", "key_spec 02"),  // a leading zero
        replaced("key_spec 2", "key_spec 4294967296"),
        replaced("prov_type 1", "prov_type  1"),
        replaced("link yes", "link maybe"),
        replaced("provider -", "provider"),
        replaced("\\u0001", "\\u0041"),  // an escape where none is written
        replaced("\\u0001", "\\u00"),
        replaced("\xc3\xa9", "\xe9"),  // not UTF-8
        replaced("\n-----END", "=\n-----END"),
    };
    for (std::size_t i = 0; i < rejected.size(); ++i) {
        EXPECT_FALSE(parse_store_entry(rejected[i])) << i;
    }
}

}  // namespace
