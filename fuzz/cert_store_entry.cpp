// libFuzzer target of the Linux store's entry reader: any bytes as an entry
// file. What it accepts must write back to exactly the same bytes, and the
// certificate inside goes through the decoding the store does when asked
// for its subject or extensions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certprop/cert_store_posix_entry.h"
#include "certprop/cert_store_posix_x509.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<store::StoreEntry> entry = store::parse_store_entry(bytes);
    if (!entry) {
        return 0;
    }
    if (store::format_store_entry(*entry) != bytes) {
        std::abort();
    }
    if (store::X509Ptr x509 = store::decode_certificate(entry->der)) {
        store::BasicConstraints record;
        store::x509_basic_constraints(x509.get(), &record);
        store::sha1_thumbprint(entry->der);
    }
    return 0;
}
