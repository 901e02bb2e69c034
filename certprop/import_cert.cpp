// One certificate from the token into the user's store, linked to its
// container; CA certificates stay out, and so does a copy of the same
// certificate that the store holds linked to another provider.
#include <cstdint>
#include <optional>
#include <string>

#include "certprop/cert_store.h"
#include "certprop/certprop.h"
#include "certprop/csp.h"
#include "certprop/owners.h"
#include "certprop/settings.h"
#include "certprop/store_owner.h"
#include "log/log.h"

namespace {

// The provider that the stored copy's link names when it is a provider of
// its own: a name that is not empty and not ours. Such a copy is the user's
// (a software key, another token) and is left alone.
std::optional<std::u16string> other_provider(store::Cert stored, const std::u16string& ours)
{
    store::KeyProvInfo link;
    if (store::get_key_prov_info(stored, SIZE_MAX, &link) != store::LinkRead::found || !link.provider ||
        link.provider->empty() || *link.provider == ours) {
        return std::nullopt;
    }
    return link.provider;
}

}  // namespace

std::uint32_t ImportCert_cb(std::uint32_t dwCertLen, const char* szContainer, const unsigned char* pbCert,
                            std::uint32_t dwKeySpec)
{
    store::KeyProvInfo link;
    link.container = store::ansi_to_utf16(szContainer);
    link.provider = store::ansi_to_utf16(certprop::csp_name());
    link.prov_type = csp::kProvRsaFull;
    link.key_spec = dwKeySpec;

    log_printf(3, "ImportCert_cb: szContainer:'%s', dwCertLen=%d, pbCert=0x%08X", szContainer,
               static_cast<int>(dwCertLen), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pbCert)));
    log_printf(3, "ImportCert_cb: opening MY\\.Default physical store...");
    certprop::StoreOwner my_store(store::open_my_store());
    log_printf(3, "ImportCert_cb: opening MY\\.Default physical store result: hPhyMyStore=0x%08X",
               store::store_value(my_store.get()));

    certprop::CertOwner created(store::create_certificate(pbCert, dwCertLen));
    std::uint32_t error = store::last_error();
    if (!created) {
        log_printf(3, "ImportCert_cb(): CertCreateCertificateContext() error 0x%08X", error);
        return error;
    }

    store::BasicConstraints constraints;
    if (store::basic_constraints_ca(created.get(), &constraints) == 1 && constraints.fCA) {
        const int path_length = constraints.fPathLenConstraint ? static_cast<int>(constraints.dwPathLenConstraint) : -1;
        log_printf(3, "ImportCert_cb: IS A CA CERTIFICATE: path len = %d", path_length);
        return error;
    }
    if (!my_store) {
        return error;
    }

    certprop::CertOwner existing(store::find_certificate(my_store.get(), created.get()));
    if (existing) {
        if (const std::optional<std::u16string> other = other_provider(existing.get(), *link.provider)) {
            log_printf(3, "ImportCert_cb: the store holds certificate %s linked to provider '%s'; it is left as it is",
                       store::thumbprint(existing.get()).c_str(), store::utf16_to_ansi(*other).c_str());
            return error;
        }
        existing.reset();
    }

    // The link is set before the add, so that the store receives the
    // certificate with its link in one call (replacing a copy without a link
    // or linked to the CSP): whatever ends pellomar leaves the copy linked,
    // to be removed at the next start, or the store as it was.
    const bool linked = store::set_key_prov_info(created.get(), link);
    error = store::last_error();
    if (!linked) {
        log_printf(3, "ImportCert_cb(): CertSetCertificateContextProperty() error 0x%08X", error);
        return error;
    }
    // Named in the run's marker first: a run that dies during the add leaves
    // no certificate that pellomar-certs clean does not know of.
    store_owner::note_certificate(certprop::csp_name(), store::thumbprint(created.get()));
    certprop::CertOwner stored(store::add_certificate(my_store.get(), created.get()));
    error = store::last_error();
    if (!stored) {
        log_printf(3, "ImportCert_cb(): CertAddCertificateContextToStore() error 0x%08X", error);
    }
    return error;
}
