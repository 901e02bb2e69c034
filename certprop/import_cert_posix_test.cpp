// ImportCert_cb and clearMyStore over the Linux store: a kill in the middle of
// an import, and files at a token certificate's name that are not entries of
// the store.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "certprop/cert_store.h"
#include "certprop/cert_store_posix_entry.h"
#include "certprop/certprop.h"
#include "certprop/settings.h"
#include "log/log.h"
#include "testsupport/store_home_posix.h"
#include "testsupport/test_certs.h"

namespace fs = std::filesystem;

// What start-up hands certificate propagation: the CSP name.
namespace certprop {
const std::string& csp_name()
{
    static const std::string name = "Kit CSP";
    return name;
}
}  // namespace certprop

namespace {

constexpr char kContainer[] = "\\\\.\\Reader 0\\c1";

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

store::Cert make_cert(const std::string& der)
{
    return store::create_certificate(reinterpret_cast<const unsigned char*>(der.data()),
                                     static_cast<std::uint32_t>(der.size()));
}

void import(const std::string& der)
{
    ImportCert_cb(static_cast<std::uint32_t>(der.size()), kContainer,
                  reinterpret_cast<const unsigned char*>(der.data()), 1);
}

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log_to_console = 1;
        g_log_level = 3;
    }

    fs::path store_dir() const { return home_.store_dir(); }

    fs::path entry_path(const std::string& der) const
    {
        store::Cert cert = make_cert(der);
        fs::path path = store_dir() / (store::thumbprint(cert) + ".pem");
        store::free_certificate(cert);
        return path;
    }

    // The store's copy of the certificate: "absent", "unlinked", or the
    // provider its link names.
    static std::string copy_of(const std::string& der)
    {
        store::Store my_store = store::open_my_store();
        store::Cert cert = make_cert(der);
        store::Cert stored = store::find_certificate(my_store, cert);
        std::string state = "absent";
        store::KeyProvInfo link;
        if (stored != store::Cert{}) {
            state = store::get_key_prov_info(stored, store::kLinkReadLimit, &link) == store::LinkRead::found
                        ? store::utf16_to_ansi(link.provider.value_or(u"-"))
                        : "unlinked";
        }
        store::free_certificate(stored);
        store::free_certificate(cert);
        store::close_store(my_store);
        return state;
    }

    // Stops the child at its nth write to the store (each write has a
    // temporary file of its own): true when it was killed there, false when
    // it ended before.
    bool kill_at_write(pid_t child, std::size_t nth) const
    {
        const std::string prefix = ".tmp-" + std::to_string(child) + "-";
        std::set<std::string> writes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ignored;
            for (const auto& item : fs::directory_iterator(store_dir(), ignored)) {
                const std::string name = item.path().filename().string();
                if (name.starts_with(prefix) && item.file_size(ignored) > 0) {
                    writes.insert(name);
                }
            }
            if (writes.size() >= nth) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                return true;
            }
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the import did not end";
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return false;
    }

    const StoreHome home_;
    const fs::path root_ = home_.root();
};

// The import puts the certificate and its link into the store in one write:
// killed at any of its writes, it leaves the certificate linked (and the
// next start's clean-up removes it) or the store as it was.
TEST_F(ImportTest, KilledAtAnyOfItsWritesTheImportLeavesTheCertificateLinkedOrAsItWas)
{
    const std::string der = testcerts::make_end_entity("token");
    for (const bool unlinked_copy : {false, true}) {
        SCOPED_TRACE(unlinked_copy ? "over an unlinked copy" : "into an empty store");
        const std::string before = unlinked_copy ? "unlinked" : "absent";
        std::size_t kills = 0;
        for (std::size_t nth = 1;; ++nth) {
            SCOPED_TRACE(nth);
            fs::remove_all(root_ / "data");
            store::Store my_store = store::open_my_store();
            ASSERT_NE(my_store, store::Store{});
            if (unlinked_copy) {
                store::Cert cert = make_cert(der);
                store::free_certificate(store::add_certificate(my_store, cert));
                store::free_certificate(cert);
            }
            store::close_store(my_store);

            const pid_t child = fork();
            if (child == 0) {
                setenv("PELLOMAR_STORE_TEST_WRITE_DELAY_MS", "300", 1);
                import(der);
                _exit(0);
            }
            const bool killed = kill_at_write(child, nth);
            const std::string left = copy_of(der);
            if (killed) {
                EXPECT_TRUE(left == before || left == "Kit CSP") << left;
            } else {
                EXPECT_EQ(left, "Kit CSP");
            }
            clearMyStore();  // what the next start does
            EXPECT_EQ(copy_of(der), left == "Kit CSP" ? "absent" : before);
            if (!killed) {
                break;
            }
            ++kills;
        }
        EXPECT_GE(kills, 1u);
    }
}

// A file at a token certificate's name that is not an entry of the store (a
// cut entry, another user's, a link, a folder) is neither replaced by the
// import nor deleted by the removal: that certificate is skipped with a line,
// the next one imported.
TEST_F(ImportTest, AFileAtTheCertificatesNameThatIsNotAnEntryStays)
{
    const std::string token = testcerts::make_end_entity("token");
    const std::string next = testcerts::make_end_entity("next");
    const std::string other = testcerts::make_end_entity("other");
    store::KeyProvInfo ours{std::u16string(u"c1"), std::u16string(u"Kit CSP"), 1, 0, 1};
    const std::string whole = store::format_store_entry({token, ours});

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"a cut entry", [&](const fs::path& at) { write_bytes(at, whole.substr(0, whole.size() / 2)); }},
        {"another certificate's entry",
         [&](const fs::path& at) {
             write_bytes(at, store::format_store_entry({other, ours}));
         }},
        {"a symbolic link to an entry",
         [&](const fs::path& at) {
             write_bytes(root_ / "elsewhere", whole);
             fs::create_symlink(root_ / "elsewhere", at);
         }},
        {"a folder", [&](const fs::path& at) { fs::create_directory(at); }},
        {"another user's entry",
         [&](const fs::path& at) {
             write_bytes(at, whole);
             const passwd* nobody = getpwnam("nobody");
             if (geteuid() != 0 || nobody == nullptr || chown(at.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                 fs::remove(at);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "data");
        fs::remove(root_ / "elsewhere");
        store::close_store(store::open_my_store());
        const fs::path at = entry_path(token);
        c.plant(at);
        if (!fs::exists(fs::symlink_status(at))) {
            continue;  // another user's file needs root
        }
        const auto kind = fs::symlink_status(at).type();
        const std::string bytes = fs::is_regular_file(fs::symlink_status(at)) ? read_bytes(at) : "";

        testing::internal::CaptureStderr();
        import(token);
        import(next);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("cert_store: '" + at.string() + "' is not an entry of this store ("), std::string::npos)
            << log;
        EXPECT_NE(log.find("ImportCert_cb(): CertAddCertificateContextToStore() error 0x80092005"), std::string::npos)
            << log;
        EXPECT_EQ(copy_of(next), "Kit CSP");

        testing::internal::CaptureStderr();
        clearMyStore();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(copy_of(next), "absent");
        EXPECT_EQ(fs::symlink_status(at).type(), kind);
        if (kind == fs::file_type::regular) {
            EXPECT_EQ(read_bytes(at), bytes);
        }
    }
}

}  // namespace
