// libFuzzer target of the store's certificate decoding: any bytes as a
// certificate, then everything the store and pellomar-certs read from one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "certprop/cert_store_posix_x509.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view der(reinterpret_cast<const char*>(data), size);
    store::X509Ptr x509 = store::decode_certificate(der);
    if (!x509) {
        return 0;
    }
    store::BasicConstraints record;
    store::x509_basic_constraints(x509.get(), &record);
    // The subject is printed as one line of a listing.
    if (store::x509_subject(x509.get()).find_first_of("\n\r\t") != std::string::npos) {
        std::abort();
    }
    return 0;
}
