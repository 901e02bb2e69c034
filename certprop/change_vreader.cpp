// Enumeration of the token's key containers through the CSP, and the way in
// and out of the user's store.
#include "certprop/certprop.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "certprop/cert_store.h"
#include "certprop/csp.h"
#include "certprop/owners.h"
#include "certprop/settings.h"
#include "log/log.h"
#include "platform/thread.h"

namespace {

// Brings the user's store in line with the token: change_vreader either empties it of the CSP's
// certificates or walks the key containers and imports what it finds. For an import, import_all
// enumerates container names, import_container opens each one and fetches its certificate, and
// import_certificate passes it on under a lock. That lock and the stop flag are shared with
// stop_imports, which can end imports from another thread. A failure in one container is logged
// and the walk goes on with the next.
constexpr std::uint32_t kNameSize = 1024;
// Bounds on what the CSP reports, far above what any token holds (a few
// containers, certificates of a few KiB); a certificate of this size is
// still well within what one store entry takes.
constexpr std::uint32_t kMaxCertificateLength = 1 << 20;
constexpr unsigned kMaxContainers = 256;

// The store held for the length of one enumeration.
class StoreHold {
public:
    StoreHold() { store::hold_my_store(); }
    ~StoreHold() { store::release_my_store(); }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
};

// Held by every addition to the store and by stop_imports. The flag is set
// before the lock is taken, so that a forced end that cannot wait for the
// lock still stops the additions after the one under way.
std::mutex s_import_lock;
std::atomic<bool> s_imports_stopped{false};

void import_certificate(std::uint32_t length, const char* full_name, const unsigned char* certificate,
                        std::uint32_t key_spec)
{
    // Held across the callback as well as the check, so a stop cannot slip in between. The mutex
    // is not recursive: calling stop_imports from within ImportCert_cb would deadlock.
    const std::lock_guard lock(s_import_lock);
    if (s_imports_stopped) {
        log_printf(3, "change_vreader(): shutting down: the certificate of '%s' is not imported", full_name);
        return;
    }
    ImportCert_cb(length, full_name, certificate, key_spec);
}

// Reads the certificate of the container's exchange key, else of its
// signature key, and hands it to the import.
void import_container(const char* csp_name, const char* reader, const char* name)
{
    char full_name[kNameSize];
    // Reader "R0" and name "abc" give "\\.\R0\abc". A name that already starts with a backslash is
    // taken as complete and gets no second prefix.
    if (reader[0] != '\0' && name[0] != '\\') {
        const int length = std::snprintf(full_name, sizeof full_name, "\\\\.\\%s\\%s", reader, name);
        // snprintf returns the length it needed without the NUL, so 1023 fits and 1024 means
        // truncation. A cut name could denote a different container, hence the skip.
        if (length < 0 || static_cast<std::uint32_t>(length) >= kNameSize) {
            log_printf(3, "change_vreader(): container name '%s' does not fit in %u characters with reader '%s'", name,
                       static_cast<unsigned>(kNameSize - 1), reader);
            return;
        }
    } else {
        std::snprintf(full_name, sizeof full_name, "%s", name);
    }

    log_printf(3, "change_vreader(): calling CryptAcquireContextA('%s')...", full_name);
    certprop::ContextOwner context(
        csp::acquire_context(full_name, csp_name, csp::kProvRsaFull, csp::kVerifyContextSilent));
    if (!context) {
        // Fetched before logging, since calls made while logging could replace the thread's error
        // code.
        const std::uint32_t error = csp::last_error();
        log_printf(3, "change_vreader(): CryptAcquireContextA('%s'): dwLe=0x%08X", full_name, error);
        return;
    }

    std::uint32_t key_spec = csp::kAtKeyExchange;
    // Declared after the context so that it is destroyed first, while the context is still open.
    certprop::KeyOwner key(csp::get_user_key(context.get(), csp::kAtKeyExchange));
    if (!key) {
        const std::uint32_t error = csp::last_error();
        log_printf(3, "change_vreader(): CryptGetUserKey(AT_KEYEXCHANGE): dwLe=0x%08X", error);
        // Must change together with the key, because the import receives this value. The fallback
        // applies only when the exchange key is absent, not when that key lacks a certificate.
        key_spec = csp::kAtSignature;
        key.reset(csp::get_user_key(context.get(), csp::kAtSignature));
        if (!key) {
            const std::uint32_t error2 = csp::last_error();
            log_printf(3, "change_vreader(): CryptGetUserKey(AT_SIGNATURE): dwLe=0x%08X", error2);
            return;
        }
    }

    std::uint32_t length = 0;
    if (!csp::get_key_certificate(key.get(), nullptr, &length)) {
        const std::uint32_t error = csp::last_error();
        log_printf(3, "change_vreader(): CryptGetKeyParam(hUserKey=0x%08X, KP_CERTIFICATE, NULL): dwLe=0x%08X",
                   csp::key_value(key.get()), error);
        return;
    }

    log_printf(3, "change_vreader(): reading certificate of dwCertLen=0x%08X", length);
    // Checked before allocating, as the length comes from the provider. Exactly 0x100000 bytes
    // still passes.
    if (length > kMaxCertificateLength) {
        log_printf(3,
                   "change_vreader(): a certificate of dwCertLen=0x%08X is larger than the 0x%08X bytes taken: '%s' "
                   "skipped",
                   length, kMaxCertificateLength, full_name);
        return;
    }
    std::unique_ptr<unsigned char[]> certificate(new (std::nothrow) unsigned char[length]);
    if (!certificate) {
        log_printf(3, "change_vreader(): ERROR: malloc failed for dwCertLen=0x%08X", length);
        return;
    }

    // The next call overwrites length, so the buffer's real size is kept for the check after it.
    const std::uint32_t requested = length;
    if (!csp::get_key_certificate(key.get(), certificate.get(), &length)) {
        const std::uint32_t error = csp::last_error();
        log_printf(3, "change_vreader(): CryptGetKeyParam(hUserKey=0x%08X, KP_CERTIFICATE, dwCertLen=%d): dwLe=0x%08X",
                   csp::key_value(key.get()), static_cast<int>(requested), error);
        return;
    }
    // A shorter result is accepted and imported at its new length; a longer one would make the
    // import read past the buffer.
    if (length > requested) {
        log_printf(3,
                   "change_vreader(): CryptGetKeyParam(hUserKey=0x%08X, KP_CERTIFICATE) gave dwCertLen=0x%08X for a "
                   "buffer of 0x%08X bytes: '%s' skipped",
                   csp::key_value(key.get()), length, requested, full_name);
        return;
    }
    log_printf(3, "change_vreader(): importing certificate with ContainerName='%s' and dwKeySpec=%d", name,
               static_cast<int>(key_spec));
    import_certificate(length, full_name, certificate.get(), key_spec);
}

void import_all(const char* csp_name, const char* reader)
{
    const std::string prefix = std::string("\\\\.\\") + reader + "\\";
    log_printf(3, "change_vreader(): enumerating all certificates using CSP='%s' and reader='%s'", csp_name, reader);

    certprop::ContextOwner enumeration(csp::acquire_context(reader[0] != '\0' ? prefix.c_str() : nullptr, csp_name,
                                                            csp::kProvRsaFull, csp::kVerifyContextSilent));
    if (!enumeration) {
        const std::uint32_t error = csp::last_error();
        log_printf(3, "change_vreader(): CryptAcquireContextA(): dwLe=0x%08X", error);
        return;
    }

    // Each certificate opens the store; they share one opening of it, and
    // one flush of its folder at the end.
    const StoreHold hold;
    unsigned char name[kNameSize];
    for (unsigned count = 0;; ++count) {
        std::memset(name, 0, sizeof name);
        std::uint32_t length = kNameSize;
        if (!csp::enum_containers(enumeration.get(), name, &length, count == 0 ? csp::kEnumFirst : 0)) {
            break;
        }
        if (count == kMaxContainers) {
            log_printf(3, "change_vreader(): the CSP enumerates more than %u containers: the rest are skipped",
                       kMaxContainers);
            break;
        }
        name[kNameSize - 1] = '\0';  // a provider that fills the whole buffer still gives a text
        const char* container = reinterpret_cast<const char*>(name);
        try {
            import_container(csp_name, reader, container);
        } catch (const std::bad_alloc&) {
            log_printf(3, "change_vreader(): out of memory: '%s' skipped", container);
        }
    }
}

unsigned remove_on_own_thread(void*)
{
    stop_imports();
    clearMyStore();
    return 0;
}

}  // namespace

void stop_imports()
{
    s_imports_stopped = true;
    const std::lock_guard lock(s_import_lock);
}

bool remove_certificates_within(unsigned wait_ms)
{
    s_imports_stopped = true;
    if (certprop::csp_name().empty()) {
        return true;
    }
    std::uint32_t id = 0;
    unsigned error = 0;
    const platform::Thread removal = platform::start_thread(remove_on_own_thread, nullptr, &id, &error);
    if (!removal) {
        log_printf(3, "remove_certificates_within: no thread for the removal (error %u): nothing is removed", error);
        return false;
    }
    return platform::wait_thread(removal, wait_ms);
}

// A flag of 0 removes, any other value imports. The result is 0 on every path, so failures show
// only in the log.
int change_vreader(int flag)
{
    if (certprop::csp_name().empty()) {
        log_printf(3, "change_vreader(): no CSP name is set...");
        return 0;
    }
    const char* csp_name = certprop::csp_name().c_str();
    const char* reader = certprop::reader_name();
    log_printf(3, "change_vreader(): using CSP='%s' and reader='%s'", csp_name, reader);
    if (flag == 0) {
        log_printf(3, "change_vreader(): removing all certificates matching CSP='%s' or reader='%s'", csp_name, reader);
        clearMyStore();
        return 0;
    }
    import_all(csp_name, reader);
    return 0;
}
