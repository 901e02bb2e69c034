/*
 * Makes self-signed certificates in memory with OpenSSL. make_certificate creates a key, fills in
 * the fields, lets add_basic_constraints add its extension, signs and returns DER bytes;
 * der_to_pem parses such bytes again and writes them as PEM. The smart pointers below own the
 * OpenSSL objects, so early returns free them, and a failure reaches the caller as an empty
 * string.
 */
#include "testsupport/test_certs.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testcerts {

namespace {

// The free function is part of the type, so a pointer needs no deleter passed to it when it is
// made.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const { Free(object); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Raw bytes win over the constraints setting. Returns true without adding anything for none, so
// false means an OpenSSL failure.
bool add_basic_constraints(X509* x509, const CertSpec& spec)
{
    if (spec.raw_basic_constraints) {
        OctetsPtr value(ASN1_OCTET_STRING_new());
        const std::string& raw = *spec.raw_basic_constraints;
        if (!value || ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(raw.data()),
                                            static_cast<int>(raw.size())) != 1) {
            return false;
        }
        // The 1 marks the extension critical. The value is wrapped without being parsed, so a test
        // can put in bytes that do not decode.
        ExtensionPtr extension(X509_EXTENSION_create_by_NID(nullptr, NID_basic_constraints, 1, value.get()));
        // X509_add_ext stores a copy, so the local extension is still ours to free; -1 appends it
        // at the end.
        return extension && X509_add_ext(x509, extension.get(), -1) == 1;
    }
    if (spec.constraints == CertSpec::Constraints::none) {
        return true;
    }
    // A CA with path length 0 gives "critical,CA:TRUE,pathlen:0".
    std::string text = spec.constraints == CertSpec::Constraints::ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    if (spec.path_length) {
        text += ",pathlen:" + std::to_string(*spec.path_length);
    }
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, text.c_str()));
    return extension && X509_add_ext(x509, extension.get(), -1) == 1;
}

}  // namespace

std::string make_certificate(const CertSpec& spec)
{
    KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr x509(X509_new());
    if (!key || !x509) {
        return {};
    }
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the DER integer needs no leading zero byte: 0x9A becomes 0x1A.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> number(BN_bin2bn(serial, sizeof serial, nullptr));
    // Points into the certificate, which keeps ownership; entries added to it change the subject
    // directly.
    X509_NAME* name = X509_get_subject_name(x509.get());
    // Version numbers count from zero, so 2 means v3, which extensions require. The chain runs in
    // order and stops at the first failure: the issuer is copied once the subject is complete, and
    // signing comes last because the signature covers all the other fields.
    if (X509_set_version(x509.get(), 2) != 1 || !number ||
        !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x509.get())) ||
        !X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(x509.get()), 365L * 24 * 3600) ||
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("pellomar"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(x509.get(), name) != 1 || X509_set_pubkey(x509.get(), key.get()) != 1 ||
        !add_basic_constraints(x509.get(), spec) || X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0) {
        return {};
    }
    // Starting from null makes i2d_X509 allocate the buffer, which must go back through
    // OPENSSL_free once copied.
    unsigned char* der = nullptr;
    const int size = i2d_X509(x509.get(), &der);
    if (size <= 0) {
        return {};
    }
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

std::string make_end_entity(const std::string& common_name)
{
    // The default constraints are none, so the certificate carries no basic-constraints extension,
    // not one with CA:FALSE.
    CertSpec spec;
    spec.common_name = common_name;
    return make_certificate(spec);
}

std::string der_to_pem(const std::string& der)
{
    // d2i_X509 moves this pointer past what it parsed, so it gets a variable of its own.
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x509(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!x509 || !bio || PEM_write_bio_X509(bio.get(), x509.get()) != 1) {
        return {};
    }
    char* text = nullptr;
    // The text belongs to the BIO, so it is copied into the result before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace testcerts
