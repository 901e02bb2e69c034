// The current user's personal certificate store MY\.Default, in the shape of
// CryptoAPI's store calls. cert_store_win32.cpp calls CryptoAPI;
// cert_store_posix.cpp keeps a store of the project's own under
// $XDG_DATA_HOME/pellomar/ (docs/propagation.md, "The certificate store on
// Linux").
// Failures leave their code in store::last_error(), Windows values on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// Opaque handles; 0 is none.
enum class Store : std::uintptr_t {};
enum class Cert : std::uintptr_t {};

// The key-provider link (CERT_KEY_PROV_INFO_PROP_ID), its fields in the
// record's order; a missing string is a null pointer in the record.
struct KeyProvInfo {
    std::optional<std::u16string> container;
    std::optional<std::u16string> provider;
    std::uint32_t prov_type = 0;
    std::uint32_t flags = 0;
    std::uint32_t key_spec = 0;
};

// The basic-constraints record of "2.5.29.19".
struct BasicConstraints {
    std::uint32_t fCA = 0;
    std::uint32_t fPathLenConstraint = 0;
    std::uint32_t dwPathLenConstraint = 0;
};

constexpr std::uint32_t kCertEncoding = 0x10001;  // X509_ASN_ENCODING | PKCS_7_ASN_ENCODING
constexpr std::size_t kLinkReadLimit = 16384;     // the buffer the removal reads a link into

// Opens MY\.Default of the current user; 0 when it does not open.
Store open_my_store();

// Closes the store with CERT_CLOSE_STORE_FORCE_FLAG.
void close_store(Store store);

// From hold_my_store() to release_my_store(), the stores that the calling
// thread opens share one opening of the store's folder, and their changes
// reach the disk with one flush when the last of them has closed and the
// hold is released (Linux; nothing on Windows). For one enumeration of the
// token, which opens the store once per certificate. Not nested.
void hold_my_store();
void release_my_store();

// A number that identifies the store in log lines.
std::uint32_t store_value(Store store);

// CertCreateCertificateContext; 0 when the bytes are not a certificate.
Cert create_certificate(const unsigned char* bytes, std::uint32_t length);

// CertFreeCertificateContext; 0 is ignored.
void free_certificate(Cert cert);

// 1 when the certificate has a basic-constraints extension that decodes into
// record, else 0.
int basic_constraints_ca(Cert cert, BasicConstraints* record);

// CertFindCertificateInStore with CERT_FIND_EXISTING: the store's copy of
// the same certificate, 0 when it has none.
Cert find_certificate(Store store, Cert cert);

// CertAddCertificateContextToStore with CERT_STORE_ADD_REPLACE_EXISTING: the
// certificate with the properties of cert (a link set on it before goes in
// with it); the stored context, 0 on failure.
Cert add_certificate(Store store, Cert cert);

// CertSetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID, flags 0). On
// a stored context the store is written.
bool set_key_prov_info(Cert cert, const KeyProvInfo& info);

enum class LinkRead { found, absent, too_large };

// CertGetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID) into a buffer
// of limit bytes: too_large when the record does not fit.
LinkRead get_key_prov_info(Cert cert, std::size_t limit, KeyProvInfo* info);

// CertEnumCertificatesInStore: the certificate after previous (0: the first),
// 0 at the end; previous is released.
Cert enum_certificates(Store store, Cert previous);

// CertDuplicateCertificateContext.
Cert duplicate_certificate(Cert cert);

// CertDeleteCertificateFromStore; releases cert.
bool delete_certificate(Cert cert);

// The calling thread's last error code after a failed call above.
std::uint32_t last_error();

// For pellomar-certs: the SHA-1 thumbprint (40 upper-case hex digits), the
// subject on one line (UTF-8), and the encoded certificate.
std::string thumbprint(Cert cert);
std::string subject(Cert cert);
std::string encoded(Cert cert);
// The issuer as the subject is written, the serial number in upper-case hex
// digits (most significant first), and the end of the validity in UTC as
// "YYYY-MM-DDThh:mm:ssZ".
std::string issuer(Cert cert);
std::string serial_number(Cert cert);
std::string not_after(Cert cert);

// The ANSI text as UTF-16, through the thread's ANSI code page (Linux: UTF-8,
// each byte that is not part of valid UTF-8 taken as its Latin-1 character).
std::u16string ansi_to_utf16(std::string_view text);

// UTF-16 back to the ANSI code page, for printing.
std::string utf16_to_ansi(std::u16string_view text);

}  // namespace store
