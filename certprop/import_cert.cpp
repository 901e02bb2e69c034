// One certificate from the token into the user's store, linked to its
// container; CA certificates stay out.
#include <cstdint>

#include "certprop/cert_store.h"
#include "certprop/certprop.h"
#include "certprop/csp.h"
#include "certprop/owners.h"
#include "certprop/settings.h"
#include "log/log.h"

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

    certprop::CertOwner stored(store::add_certificate(my_store.get(), created.get()));
    error = store::last_error();
    created.reset();
    if (!stored) {
        log_printf(3, "ImportCert_cb(): CertAddCertificateContextToStore() error 0x%08X", error);
        return error;
    }

    const bool linked = store::set_key_prov_info(stored.get(), link);
    error = store::last_error();
    stored.reset();
    if (!linked) {
        log_printf(3, "ImportCert_cb(): CertSetCertificateContextProperty() error 0x%08X", error);
    }
    return error;
}
