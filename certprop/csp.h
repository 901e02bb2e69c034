// The cryptographic service provider that holds the token's key containers,
// in the shape of CryptoAPI's context, container enumeration and key calls.
// csp_win32.cpp calls CryptoAPI; csp_posix.cpp maps the same operations onto
// a PKCS#11 module (docs/propagation.md, "Tokens on Linux"). Failures leave
// their code in csp::last_error(), Windows values on both targets.
#pragma once

#include <cstdint>

namespace csp {

// Opaque handles; 0 is none.
enum class Context : std::uintptr_t {};
enum class Key : std::uintptr_t {};

constexpr std::uint32_t kProvRsaFull = 1;
constexpr std::uint32_t kVerifyContextSilent = 0xF0000040;  // CRYPT_VERIFYCONTEXT | CRYPT_SILENT
constexpr std::uint32_t kEnumFirst = 1;                     // CRYPT_FIRST
constexpr std::uint32_t kAtKeyExchange = 1;
constexpr std::uint32_t kAtSignature = 2;

// Error codes both targets leave behind.
constexpr std::uint32_t kErrorMoreData = 234;           // ERROR_MORE_DATA: buffer too small
constexpr std::uint32_t kErrorNoMoreItems = 259;        // ERROR_NO_MORE_ITEMS: end of the enumeration
constexpr std::uint32_t kNteBadKeyset = 0x80090016;     // no such container
constexpr std::uint32_t kNteNoKey = 0x8009000D;         // the container has no key of that spec
constexpr std::uint32_t kNteKeysetNotDef = 0x80090019;  // the provider is not known
constexpr std::uint32_t kNteProvDllNotFound = 0x8009001E;
constexpr std::uint32_t kNteBadFlags = 0x80090009;
constexpr std::uint32_t kNteFail = 0x80090020;                 // the provider failed
constexpr std::uint32_t kScardNoSmartcard = 0x8010000C;        // no token in the reader
constexpr std::uint32_t kScardNoSuchCertificate = 0x8010002C;  // the key has no certificate
constexpr std::uint32_t kScardUnknownReader = 0x80100009;      // no slot for the reader

// CryptAcquireContextA; container may be null. 0 on failure.
Context acquire_context(const char* container, const char* provider, std::uint32_t prov_type, std::uint32_t flags);

// CryptReleaseContext.
bool release_context(Context context, std::uint32_t flags);

// CryptGetProvParam(PP_ENUMCONTAINERS): the next container name, NUL ended,
// into buffer of *length bytes; kEnumFirst starts again at the first name.
bool enum_containers(Context context, unsigned char* buffer, std::uint32_t* length, std::uint32_t flags);

// CryptGetUserKey; 0 on failure.
Key get_user_key(Context context, std::uint32_t key_spec);

// CryptDestroyKey.
bool destroy_key(Key key);

// CryptGetKeyParam(KP_CERTIFICATE, flags 0): a null buffer asks for the
// length only.
bool get_key_certificate(Key key, unsigned char* buffer, std::uint32_t* length);

// The calling thread's last error code after a failed call above.
std::uint32_t last_error();

// A number that identifies the key in log lines.
std::uint32_t key_value(Key key);

}  // namespace csp
