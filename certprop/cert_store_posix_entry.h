// One entry of the Linux store as its file holds it: a versioned text header
// with the key-provider link, then the certificate as PEM, so that
// `openssl x509 -in <entry>` reads it (docs/propagation.md, "The
// certificate store on Linux").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "certprop/cert_store.h"

namespace store {

struct StoreEntry {
    std::string der;                  // the certificate's encoding
    std::optional<KeyProvInfo> link;  // CERT_KEY_PROV_INFO_PROP_ID, when set
};

// The file's bytes of an entry.
std::string format_store_entry(const StoreEntry& entry);

// Reads the bytes of an entry file strictly: anything but exactly what
// format_store_entry writes gives nullopt. The certificate bytes are not
// decoded here.
std::optional<StoreEntry> parse_store_entry(std::string_view bytes);

}  // namespace store
