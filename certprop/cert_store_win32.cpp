// The Windows part of the store interface, over CryptoAPI: Store is an
// HCERTSTORE, Cert a PCCERT_CONTEXT.
#include "certprop/cert_store.h"

#include <cstdio>
#include <cstring>
#include <vector>
#include <windows.h>
#include <wincrypt.h>

#include "log/log.h"
#include "platform/win32/wide.h"

namespace store {

namespace {

// basic_constraints_ca decodes straight into one fixed structure of this type, so its layout must
// hold no trailing data or pointers.
static_assert(sizeof(CERT_BASIC_CONSTRAINTS2_INFO) == 12);
// The casts between char16_t and wchar_t strings in this code depend on both units having the same
// size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

constexpr char kBasicConstraintsOid[] = "2.5.29.19";

HCERTSTORE store_of(Store store)
{
    return reinterpret_cast<HCERTSTORE>(store);
}

PCCERT_CONTEXT cert_of(Cert cert)
{
    return reinterpret_cast<PCCERT_CONTEXT>(cert);
}

// A null context becomes the zero handle, so callers can test a result against Cert{}.
Cert cert_from(PCCERT_CONTEXT context)
{
    return static_cast<Cert>(reinterpret_cast<std::uintptr_t>(context));
}

// A store provider that this system does not have. Wine's physical-store
// provider is a stub that fails without setting any error.
bool provider_missing(DWORD error)
{
    return error == ERROR_SUCCESS || error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_PROC_NOT_FOUND ||
           error == ERROR_FILE_NOT_FOUND;
}

// Borrows the string's own buffer: the pointer is good only while text lives unchanged. No value
// gives null, whereas an empty string gives a pointer to a terminator.
LPWSTR wide(const std::optional<std::u16string>& text)
{
    return text ? reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text->c_str())) : nullptr;
}

// Keeps null apart from empty, the reverse of wide. The text must be null-terminated.
std::optional<std::u16string> from_wide(LPCWSTR text)
{
    if (!text) {
        return std::nullopt;
    }
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

}  // namespace

Store open_my_store()
{
    // provider_missing counts ERROR_SUCCESS as a missing provider, so an error left by an earlier
    // call has to be cleared or it would decide the fallback.
    SetLastError(ERROR_SUCCESS);
    HCERTSTORE handle =
        CertOpenStore(CERT_STORE_PROV_PHYSICAL_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY\\.Default");
    if (!handle) {
        const DWORD error = GetLastError();
        // Other errors, such as access denied, end here without trying the second store, and the
        // caller can still read them through last_error.
        if (!provider_missing(error)) {
            return Store{};
        }
        // MY\.Default is the registry location of the user's system store MY.
        log_printf(3,
                   "open_my_store: no physical-store provider (error 0x%08X), opening the current user's "
                   "system-registry store MY instead",
                   static_cast<unsigned>(error));
        handle = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    }
    return static_cast<Store>(reinterpret_cast<std::uintptr_t>(handle));
}

void close_store(Store store)
{
    // The force flag releases the store's contexts even if references to them remain, so handles
    // obtained from this store must not be used after this call.
    CertCloseStore(store_of(store), CERT_CLOSE_STORE_FORCE_FLAG);
}

// CryptoAPI keeps its stores' changes itself.
void hold_my_store() {}

void release_my_store() {}

std::uint32_t store_value(Store store)
{
    // Keeps the low 32 bits only: a handle of 0x123456789 gives 0x23456789. The result can't be
    // turned back into a Store in a 64-bit process.
    return static_cast<std::uint32_t>(static_cast<std::uintptr_t>(store));
}

Cert create_certificate(const unsigned char* bytes, std::uint32_t length)
{
    return cert_from(CertCreateCertificateContext(kCertEncoding, bytes, length));
}

void free_certificate(Cert cert)
{
    if (cert_of(cert)) {
        CertFreeCertificateContext(cert_of(cert));
    }
}

// Takes the first matching extension and ignores later ones. cert must not be null, and record is
// written only when the result is 1.
int basic_constraints_ca(Cert cert, BasicConstraints* record)
{
    const CERT_INFO* info = cert_of(cert)->pCertInfo;
    const CERT_EXTENSION* extension = nullptr;
    for (DWORD i = 0; i < info->cExtension && !extension; ++i) {
        if (std::strcmp(info->rgExtension[i].pszObjId, kBasicConstraintsOid) == 0) {
            extension = &info->rgExtension[i];
        }
    }
    if (!extension) {
        return 0;
    }
    CERT_BASIC_CONSTRAINTS2_INFO decoded{};
    DWORD size = sizeof decoded;
    // Passing the identifier itself as the structure type makes CryptDecodeObject choose the
    // decoder for CERT_BASIC_CONSTRAINTS2_INFO.
    if (!CryptDecodeObject(cert_of(cert)->dwCertEncodingType, extension->pszObjId, extension->Value.pbData,
                           extension->Value.cbData, 0, &decoded, &size) ||
        size == 0) {
        return 0;
    }
    record->fCA = decoded.fCA;
    record->fPathLenConstraint = decoded.fPathLenConstraint;
    record->dwPathLenConstraint = decoded.dwPathLenConstraint;
    return 1;
}

// A match is a new reference to the store's own context, to be released with free_certificate
// apart from cert; no match gives the zero handle.
Cert find_certificate(Store store, Cert cert)
{
    return cert_from(
        CertFindCertificateInStore(store_of(store), kCertEncoding, 0, CERT_FIND_EXISTING, cert_of(cert), nullptr));
}

// One call: the store receives the certificate with the properties set on
// the context, in place of a copy it holds. (Under Wine 8 a replacing add
// reaches only the open store's view: the registry keeps the copy it
// replaces, and so it does with a property set on a copy read from it.)
Cert add_certificate(Store store, Cert cert)
{
    PCCERT_CONTEXT stored = nullptr;
    if (!CertAddCertificateContextToStore(store_of(store), cert_of(cert), CERT_STORE_ADD_REPLACE_EXISTING, &stored)) {
        return Cert{};
    }
    // This is the store's context, not the one passed in, so the caller ends up with two handles
    // to free.
    return cert_from(stored);
}

bool set_key_prov_info(Cert cert, const KeyProvInfo& info)
{
    // The record only borrows the strings of info, which must stay alive until the property call
    // returns.
    CRYPT_KEY_PROV_INFO record{};
    record.pwszContainerName = wide(info.container);
    record.pwszProvName = wide(info.provider);
    record.dwProvType = info.prov_type;
    record.dwFlags = info.flags;
    record.cProvParam = 0;
    record.rgProvParam = nullptr;
    record.dwKeySpec = info.key_spec;
    return CertSetCertificateContextProperty(cert_of(cert), CERT_KEY_PROV_INFO_PROP_ID, 0, &record) != FALSE;
}

LinkRead get_key_prov_info(Cert cert, std::size_t limit, KeyProvInfo* info)
{
    // The size first, so that a record over the limit is never read; then
    // pointer-aligned, zeroed storage: the record and its strings are read
    // in place.
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert_of(cert), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        return LinkRead::absent;
    }
    if (size > limit) {
        // Set by hand because the size query succeeded; last_error then reports the same code as
        // when the second read runs out of room.
        SetLastError(ERROR_MORE_DATA);
        return LinkRead::too_large;
    }
    // Rounds the byte count up to whole words and adds one spare. With 8-byte words, 100 bytes
    // give 107 / 8 = 13, plus 1, so 14 words or 112 bytes.
    std::vector<std::uintptr_t> buffer((size + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t) + 1, 0);
    if (!CertGetCertificateContextProperty(cert_of(cert), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
        // The property may have grown since its size was asked, in which case the buffer no longer
        // fits and the record counts as too large.
        return GetLastError() == ERROR_MORE_DATA ? LinkRead::too_large : LinkRead::absent;
    }
    // Anything shorter than the fixed part can't be read as a record, so it is treated as if there
    // were none.
    if (size < sizeof(CRYPT_KEY_PROV_INFO)) {
        return LinkRead::absent;
    }
    const auto* record = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    // The record's string pointers lead into buffer, so the texts are copied out before it is
    // destroyed.
    info->container = from_wide(record->pwszContainerName);
    info->provider = from_wide(record->pwszProvName);
    info->prov_type = record->dwProvType;
    info->flags = record->dwFlags;
    info->key_spec = record->dwKeySpec;
    return LinkRead::found;
}

// Start with a zero handle and pass each result back in. The call releases previous, so a handle
// to be kept or deleted during the walk needs duplicate_certificate first.
Cert enum_certificates(Store store, Cert previous)
{
    return cert_from(CertEnumCertificatesInStore(store_of(store), cert_of(previous)));
}

Cert duplicate_certificate(Cert cert)
{
    return cert_from(CertDuplicateCertificateContext(cert_of(cert)));
}

// CryptoAPI frees the context even when the deletion fails, so cert must not be used or freed
// afterwards.
bool delete_certificate(Cert cert)
{
    return CertDeleteCertificateFromStore(cert_of(cert)) != FALSE;
}

std::uint32_t last_error()
{
    return GetLastError();
}

std::string thumbprint(Cert cert)
{
    // A SHA-1 hash is 20 bytes, giving 40 digits; the byte 0xA5 becomes "A5".
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert_of(cert), CERT_SHA1_HASH_PROP_ID, hash, &size)) {
        return {};
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (DWORD i = 0; i < size; ++i) {
        text += kDigits[hash[i] >> 4];
        text += kDigits[hash[i] & 0xF];
    }
    return text;
}

namespace {

std::string name_text(Cert cert, CERT_NAME_BLOB* name)
{
    const DWORD encoding = cert_of(cert)->dwCertEncodingType;
    // Most specific part first, as the Linux store prints it.
    const DWORD format = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    const DWORD size = CertNameToStrW(encoding, name, format, nullptr, 0);
    if (size <= 1) {
        return {};
    }
    std::wstring wide(size, L'\0');
    CertNameToStrW(encoding, name, format, wide.data(), size);
    wide.resize(size - 1);
    std::string text = platform::narrow(wide);
    // Attribute values may hold line breaks; the name stays on one line.
    for (char& c : text) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace

std::string subject(Cert cert)
{
    return name_text(cert, &cert_of(cert)->pCertInfo->Subject);
}

std::string encoded(Cert cert)
{
    const CERT_CONTEXT* context = cert_of(cert);
    // Built with an explicit length because DER may contain zero bytes. The copy doesn't depend on
    // the context staying alive.
    return std::string(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
}

std::string issuer(Cert cert)
{
    return name_text(cert, &cert_of(cert)->pCertInfo->Issuer);
}

std::string serial_number(Cert cert)
{
    // CryptoAPI keeps the serial least significant byte first; the zero
    // bytes that lead its encoding are left out, as OpenSSL prints it.
    const CRYPT_INTEGER_BLOB& serial = cert_of(cert)->pCertInfo->SerialNumber;
    DWORD length = serial.cbData;
    // Stops at one byte so that a zero serial still prints "00". The stored bytes 34 12 00 shrink
    // to two and, read from the end, give "1234".
    while (length > 1 && serial.pbData[length - 1] == 0) {
        --length;
    }
    std::string hex;
    for (DWORD i = length; i-- > 0;) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", serial.pbData[i]);
        hex += digits;
    }
    return hex;
}

std::string not_after(Cert cert)
{
    SYSTEMTIME time{};
    // The conversion applies no local time zone, so the fields stay in UTC as the trailing Z says.
    if (!FileTimeToSystemTime(&cert_of(cert)->pCertInfo->NotAfter, &time)) {
        return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", time.wYear, time.wMonth, time.wDay, time.wHour,
                  time.wMinute, time.wSecond);
    return text;
}

std::u16string ansi_to_utf16(std::string_view text)
{
    // MultiByteToWideChar treats a zero length as an error, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    // The first call only measures. As the length is explicit, no terminator is counted, and a
    // failure gives 0 and therefore an empty result.
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string wide_text(size > 0 ? size : 0, u'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                            reinterpret_cast<LPWSTR>(wide_text.data()), size);
    }
    return wide_text;
}

std::string utf16_to_ansi(std::u16string_view text)
{
    if (text.empty()) {
        return {};
    }
    const auto* wide_text = reinterpret_cast<LPCWSTR>(text.data());
    const int length = static_cast<int>(text.size());
    // Measures, then converts, like ansi_to_utf16. The result depends on the system's code page: a
    // character it lacks becomes that page's default character, with no sign to the caller.
    const int size = WideCharToMultiByte(CP_ACP, 0, wide_text, length, nullptr, 0, nullptr, nullptr);
    std::string ansi(size > 0 ? size : 0, '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_ACP, 0, wide_text, length, ansi.data(), size, nullptr, nullptr);
    }
    return ansi;
}

}  // namespace store
