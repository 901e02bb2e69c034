// pellomar-certs clean: what a pellomar that died left in the store.
#include <cstdio>
#include <string>

#include "certprop/cert_store.h"
#include "certprop/store_owner.h"
#include "platform/append_file.h"
#include "tools/certs/certs.h"
#include "tools/certs/export_socket.h"

namespace {

// The store's copy of the certificate with that thumbprint when its link
// still names the provider; 0 otherwise.
store::Cert linked_copy(store::Store opened, const std::string& thumbprint, const std::u16string& provider)
{
    for (store::Cert cert = store::enum_certificates(opened, store::Cert{}); cert != store::Cert{};
         cert = store::enum_certificates(opened, cert)) {
        if (store::thumbprint(cert) != thumbprint) {
            continue;
        }
        store::KeyProvInfo link;
        if (store::get_key_prov_info(cert, store::kLinkReadLimit, &link) == store::LinkRead::found && link.provider &&
            *link.provider == provider) {
            return cert;
        }
        store::free_certificate(cert);
        return store::Cert{};
    }
    return store::Cert{};
}

// Takes out the marker's certificates; true when none of them is left.
bool clean_run(store::Store opened, const store_owner::RunMarker& marker, std::FILE* out)
{
    const std::u16string provider = store::ansi_to_utf16(marker.csp);
    bool all_gone = true;
    for (const std::string& thumbprint : marker.thumbprints) {
        const store::Cert cert = linked_copy(opened, thumbprint, provider);
        if (cert == store::Cert{}) {
            continue;
        }
        if (store::delete_certificate(cert)) {
            std::fprintf(out, "removed %s, left by pellomar %u (provider %s)\n", thumbprint.c_str(),
                         static_cast<unsigned>(marker.pid), marker.csp.c_str());
        } else {
            std::fprintf(stderr, "pellomar-certs: deleting %s failed (error 0x%08X)\n", thumbprint.c_str(),
                         static_cast<unsigned>(store::last_error()));
            all_gone = false;
        }
    }
    return all_gone;
}

}  // namespace

int certs_clean(std::FILE* out)
{
    platform::LockedAppendFile lock;
    switch (store_owner::take_owner_lock(lock)) {
    case platform::AppendOpen::opened:
        break;
    case platform::AppendOpen::absent:
        return kCertsOk;  // no pellomar ever ran here
    case platform::AppendOpen::busy:
        std::fprintf(out, "a running pellomar owns the store; nothing is cleaned\n");
        return kCertsOk;
    default:
        std::fprintf(stderr, "pellomar-certs: the store's owner lock in '%s' cannot be opened\n",
                     store_owner::owner_folder().c_str());
        return kCertsFailed;
    }
    const std::vector<store_owner::RunMarker> markers = store_owner::read_markers();
    if (markers.empty()) {
        return kCertsOk;
    }
    int status = kCertsOk;
    const store::Store opened = store::open_my_store();
    if (opened == store::Store{}) {
        std::fprintf(stderr, "pellomar-certs: the personal store does not open (error 0x%08X)\n",
                     static_cast<unsigned>(store::last_error()));
        return kCertsFailed;
    }
    for (const store_owner::RunMarker& marker : markers) {
        if (!clean_run(opened, marker, out) || !store_owner::remove_marker(marker)) {
            status = kCertsFailed;
        }
    }
    store::close_store(opened);
    if (remove_stale_export_socket(out) == SocketCleaning::failed) {
        status = kCertsFailed;
    }
    return std::fflush(out) == 0 ? status : kCertsFailed;
}
