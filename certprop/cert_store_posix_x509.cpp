// The certificate steps of the Linux store over OpenSSL libcrypto: decoding,
// thumbprint, subject, issuer and basic constraints.
#include "certprop/cert_store_posix_x509.h"

#include <climits>
#include <cstdint>
#include <ctime>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace store {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BasicConstraintsFree {
    void operator()(BASIC_CONSTRAINTS* record) const { BASIC_CONSTRAINTS_free(record); }
};

constexpr char kBasicConstraintsOid[] = "2.5.29.19";

}  // namespace

X509Ptr decode_certificate(std::string_view der)
{
    // d2i_X509 takes its length as a long, so a larger size must be refused before the cast below.
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
        return nullptr;
    }
    // d2i_X509 moves this pointer past what it parsed. With 901 bytes holding a 900-byte
    // certificate it stops at 900, which is not the end, and the result is null.
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x509(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    if (x509 && at != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        return nullptr;
    }
    return x509;
}

std::string sha1_thumbprint(std::string_view der)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

namespace {

std::string name_text(const X509_NAME* name)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return {};
    }
    // RFC 2253 escaping keeps control characters out of the line; UTF-8 is
    // written as it is.
    const unsigned long flags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC |
                                XN_FLAG_DN_REV | XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) {
        return {};
    }
    // The text stays inside the BIO and has no terminator, so it is copied by length before bio is
    // freed on return.
    char* text = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &text);
    return size > 0 ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::string x509_subject(X509* x509)
{
    return name_text(X509_get_subject_name(x509));
}

std::string x509_issuer(X509* x509)
{
    return name_text(X509_get_issuer_name(x509));
}

std::string x509_serial(X509* x509)
{
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr),
                                                       &BN_free);
    if (!number) {
        return {};
    }
    // BN_bn2hex allocates the string and writes whole bytes, so ten gives "0A". It must go back
    // through OPENSSL_free, which accepts null.
    char* hex = BN_bn2hex(number.get());
    std::string text = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
    return text;
}

std::string x509_not_after(X509* x509)
{
    std::tm time{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(x509), &time) != 1) {
        return {};
    }
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &time) > 0 ? std::string(text) : std::string();
}

int x509_basic_constraints(X509* x509, BasicConstraints* record)
{
    const int count = X509_get_ext_count(x509);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x509, i);
        char oid[80];
        // The final 1 asks for the dotted number even where OpenSSL knows a name for the object;
        // without it the comparison would not match.
        if (OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(extension), 1) <= 0 ||
            std::string_view(oid) != kBasicConstraintsOid) {
            continue;
        }
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
        const unsigned char* at = ASN1_STRING_get0_data(value);
        const unsigned char* end = at + ASN1_STRING_length(value);
        std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> decoded(
            d2i_BASIC_CONSTRAINTS(nullptr, &at, ASN1_STRING_length(value)));
        // A malformed first match ends the search; a later extension with the same identifier is
        // not tried.
        if (!decoded || at != end) {
            return 0;
        }
        BasicConstraints out;
        out.fCA = decoded->ca ? 1 : 0;
        if (decoded->pathlen != nullptr) {
            std::uint64_t length = 0;
            // A negative path length fails the conversion, and one above 32 bits is refused
            // instead of being cut. Since out is copied only at the end, record stays untouched on
            // each return of 0.
            if (ASN1_INTEGER_get_uint64(&length, decoded->pathlen) != 1 || length > UINT32_MAX) {
                return 0;
            }
            out.fPathLenConstraint = 1;
            out.dwPathLenConstraint = static_cast<std::uint32_t>(length);
        }
        *record = out;
        return 1;
    }
    return 0;
}

}  // namespace store
