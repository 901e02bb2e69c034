// Removal of every certificate in the user's store whose link names the CSP.
#include <string>
#include <vector>

#include "certprop/cert_store.h"
#include "certprop/certprop.h"
#include "certprop/owners.h"
#include "certprop/settings.h"
#include "certprop/store_owner.h"
#include "log/log.h"

namespace {

// The link could be read, names a provider, and that name is the CSP's,
// code unit by code unit.
bool linked_to(store::Cert cert, const std::u16string& provider)
{
    store::KeyProvInfo link;
    return store::get_key_prov_info(cert, store::kLinkReadLimit, &link) == store::LinkRead::found && link.provider &&
           *link.provider == provider;
}

}  // namespace

int clearMyStore()
{
    const std::u16string provider = store::ansi_to_utf16(certprop::csp_name());

    log_printf(3, "clearMyStore: opening MY\\.Default physical store...");
    certprop::StoreOwner my_store(store::open_my_store());
    log_printf(3, "clearMyStore: opening MY\\.Default physical store result: hPhyMyStore=0x%08X",
               store::store_value(my_store.get()));

    // Collected first and deleted afterwards, in the order found: a deletion
    // during the enumeration would disturb it.
    std::vector<certprop::CertOwner> matches;
    if (my_store) {
        for (store::Cert cert = store::enum_certificates(my_store.get(), store::Cert{}); cert != store::Cert{};
             cert = store::enum_certificates(my_store.get(), cert)) {
            if (linked_to(cert, provider)) {
                matches.emplace_back(store::duplicate_certificate(cert));
            }
        }
    }

    log_printf(3, "clearMyStore: removing all maching certificates from store: hPhyMyStore:0x%08x",
               store::store_value(my_store.get()));
    bool all_removed = static_cast<bool>(my_store);
    for (certprop::CertOwner& match : matches) {
        all_removed = store::delete_certificate(match.release()) && all_removed;
    }
    if (all_removed) {
        store_owner::forget_certificates(certprop::csp_name());
    }
    return 0;
}
