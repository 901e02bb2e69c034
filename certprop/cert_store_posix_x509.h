// The certificate steps of the Linux store over OpenSSL libcrypto: decoding,
// thumbprint, subject and basic constraints.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "certprop/cert_store.h"

namespace store {

struct X509Free {
    void operator()(X509* x509) const { X509_free(x509); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificate encoded by exactly these bytes (trailing bytes are an
// error); null otherwise.
X509Ptr decode_certificate(std::string_view der);

// The SHA-1 of the bytes as 40 upper-case hex digits.
std::string sha1_thumbprint(std::string_view der);

// The subject on one line, most specific part first ("CN=..., O=...").
std::string x509_subject(X509* x509);

// The issuer, as the subject; the serial number in upper-case hex; the end
// of the validity as "YYYY-MM-DDThh:mm:ssZ".
std::string x509_issuer(X509* x509);
std::string x509_serial(X509* x509);
std::string x509_not_after(X509* x509);

// 1 when the first extension "2.5.29.19" decodes into record, else 0.
int x509_basic_constraints(X509* x509, BasicConstraints* record);

}  // namespace store
