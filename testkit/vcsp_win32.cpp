// vcsp.dll: the kit's cryptographic service provider. It presents the token
// of the card in the kit's first reader, as the state file named by
// VSCARD_STATE describes it (read anew at each acquire and enumeration):
// containers on "\\.\<reader>\", their exchange and signature keys and the
// certificates of those keys. It does no cryptography; every other entry point
// fails as a provider without that service does.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/vscard_state.h"

#if defined(KIT_COMPANION)
// vcsp_companion.dll imports the kit's companion library; a context is
// refused when the loader gave it a planted copy.
extern "C" __declspec(dllimport) int kit_sibling_dep_value();
#endif

namespace {

constexpr char kProviderName[] = "Pellomar Kit CSP";
constexpr char kReaderPrefix[] = "\\\\.\\";
constexpr DWORD kScardNoSmartcard = 0x8010000C;
constexpr DWORD kScardUnknownReader = 0x80100009;
constexpr DWORD kScardNoService = 0x8010001D;
constexpr DWORD kScardNoSuchCertificate = 0x8010002C;
constexpr DWORD kReadFailLength = 1024;  // what the length query answers for "readfail"

// A context: the reader it was acquired on, its container if it names one,
// and the position of its container enumeration.
struct Provider {
    std::string container;  // the container name as given, empty for none
    // A copy taken at acquire, so later edits of the state file do not change an open context.
    std::optional<vscard::TokenContainer> token_container;
    std::vector<std::string> names;  // of the current enumeration
    // Set once names has been filled; until then a call without CRYPT_FIRST starts an enumeration
    // as well.
    bool enumerating = false;
    bool endless = false;  // token_huge=search
    // The index into names or, in an endless enumeration, the number put into the next name.
    std::size_t next = 0;
    bool huge = false;  // token_huge=attributes: every certificate has 0xFFFFFFFF bytes
};

// What an HCRYPTKEY points to. It holds its own copy of the key, so it does not depend on the
// context it came from. CPGetUserKey allocates it and CPDestroyKey frees it.
struct UserKey {
    vscard::TokenKey key;
};

constexpr DWORD kLargestLength = 0xFFFFFFFF;

// The handle is the address that CPAcquireContext released. There is no check, so a handle must
// not be used after CPReleaseContext.
Provider* provider_of(HCRYPTPROV handle)
{
    return reinterpret_cast<Provider*>(handle);
}

// Lets an entry point set the error and return FALSE in one statement.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

std::string state_path()
{
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("VSCARD_STATE", path, sizeof path);
    // When the buffer is too small, the call returns the size it needs, which is not less than the
    // buffer's, and leaves no usable text. That case and an unset variable both give an empty
    // path.
    return length == 0 || length >= sizeof path ? std::string() : std::string(path, length);
}

// The kit's state; false with the last error set when there is no token.
bool read_token(vscard::KitState& state)
{
    const std::string path = state_path();
    // An unreadable state counts as a missing service and is reported before the card is looked
    // at.
    if (path.empty() || !vscard::read_state(path, state)) {
        SetLastError(kScardNoService);
        return false;
    }
    if (state.card_in(0) == vscard::CardState::absent) {
        SetLastError(kScardNoSmartcard);
        return false;
    }
    return true;
}

// Copies the NUL-ended text out with CryptoAPI's length conventions: a null
// buffer asks for the length, a short one gets ERROR_MORE_DATA.
BOOL copy_out(std::string_view text, LPBYTE data, LPDWORD length)
{
    // The length includes the terminator: "card1" needs 6 bytes.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!data) {
        *length = needed;
        return TRUE;
    }
    if (*length < needed) {
        *length = needed;
        // The needed length has been stored by now, so the caller can retry with a larger buffer.
        return fail(ERROR_MORE_DATA);
    }
    text.copy(reinterpret_cast<char*>(data), text.size());
    data[text.size()] = 0;
    *length = needed;
    return TRUE;
}

// Walks the container names over a series of calls. The first call, or one with CRYPT_FIRST, reads
// the state and copies the names into the context; later calls serve from that copy, so the walk
// stays steady if the file changes.
BOOL enum_containers(Provider& provider, LPBYTE data, LPDWORD length, DWORD flags)
{
    if (flags & ~CRYPT_FIRST) {
        return fail(NTE_BAD_FLAGS);
    }
    if ((flags & CRYPT_FIRST) || !provider.enumerating) {
        // Comes before read_token, so the state used below is read only after this returns.
        vscard::hang_while(state_path(), vscard::Token::Hang::slot_list);
        vscard::KitState state;
        if (!read_token(state)) {
            return FALSE;
        }
        if (state.token.enum_fail) {
            // Up to here the context is untouched, so a failed restart leaves an earlier
            // enumeration where it was.
            return fail(NTE_FAIL);
        }
        provider.names.clear();
        for (const vscard::TokenContainer& container : state.token.containers) {
            provider.names.push_back(container.name);
        }
        provider.enumerating = true;
        provider.endless = state.token.huge == vscard::Token::Huge::search;
        provider.next = 0;
    }
    if (provider.endless) {
        // An enumeration that never ends: names that no container bears.
        return copy_out("endless" + std::to_string(provider.next++), data, length);
    }
    // Also the answer for a token without containers, even to a length query. The context stays at
    // the end until CRYPT_FIRST restarts it.
    if (provider.next >= provider.names.size()) {
        return fail(ERROR_NO_MORE_ITEMS);
    }
    if (!data) {
        // The length query answers for the longest name and does not move on.
        std::size_t longest = 0;
        // One buffer of this size fits every name, so a caller can ask once and then loop. Names
        // of 1 and 6 characters give 7 with the terminator.
        for (const std::string& name : provider.names) {
            longest = std::max(longest, name.size());
        }
        *length = static_cast<DWORD>(longest + 1);
        return TRUE;
    }
    if (!copy_out(provider.names[provider.next], data, length)) {
        // The position has not moved, so a retry with a larger buffer gets the same name.
        return FALSE;
    }
    ++provider.next;
    return TRUE;
}

}  // namespace

extern "C" {

__declspec(dllexport) BOOL WINAPI CPAcquireContext(HCRYPTPROV* prov, LPCSTR container, DWORD flags, void*)
{
    if (flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT | CRYPT_MACHINE_KEYSET)) {
        return fail(NTE_BAD_FLAGS);
    }
#if defined(KIT_COMPANION)
    if (kit_sibling_dep_value() != 41) {
        return fail(NTE_PROVIDER_DLL_FAIL);
    }
#endif
    vscard::hang_while(state_path(), vscard::Token::Hang::initialize);
    vscard::KitState state;
    if (!read_token(state)) {
        return FALSE;
    }
    // "\\.\<reader>\<name>", "\\.\<reader>\", a bare container name, or none.
    std::string_view name = container ? container : "";
    if (name.starts_with(kReaderPrefix)) {
        std::string_view rest = name.substr(sizeof kReaderPrefix - 1);
        const std::size_t slash = rest.find('\\');
        const std::string_view reader = rest.substr(0, slash);
        if (state.readers.empty() || reader != state.readers[0]) {
            return fail(kScardUnknownReader);
        }
        name = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    auto provider = std::make_unique<Provider>();
    provider->huge = state.token.huge == vscard::Token::Huge::attributes;
    if (!name.empty()) {
        Sleep(state.token.container_delay_ms);
        for (const vscard::TokenContainer& candidate : state.token.containers) {
            if (candidate.name == name || candidate.name == container) {
                provider->token_container = candidate;
                break;
            }
        }
        if (!provider->token_container) {
            return fail(NTE_BAD_KEYSET);
        }
        provider->container = provider->token_container->name;
    }
    *prov = reinterpret_cast<HCRYPTPROV>(provider.release());
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI CPReleaseContext(HCRYPTPROV prov, DWORD flags)
{
    // The context is freed before the flags are judged, so the handle is gone even when the call
    // returns FALSE.
    delete provider_of(prov);
    return flags == 0 ? TRUE : fail(NTE_BAD_FLAGS);
}

__declspec(dllexport) BOOL WINAPI CPGetProvParam(HCRYPTPROV prov, DWORD param, LPBYTE data, LPDWORD length, DWORD flags)
{
    Provider& provider = *provider_of(prov);
    switch (param) {
    case PP_ENUMCONTAINERS:
        // The only parameter for which the flags are looked at.
        return enum_containers(provider, data, length, flags);
    case PP_NAME:
        return copy_out(kProviderName, data, length);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        // A context acquired without a container has no name to give. The plain and the unique
        // name are the same text, without the reader prefix.
        return provider.token_container ? copy_out(provider.container, data, length) : fail(NTE_BAD_KEYSET);
    default:
        return fail(NTE_BAD_TYPE);
    }
}

__declspec(dllexport) BOOL WINAPI CPGetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key)
{
    const Provider& provider = *provider_of(prov);
    if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) {
        return fail(NTE_BAD_KEY);
    }
    // A context for the reader alone fails like a container that lacks the requested key.
    if (!provider.token_container) {
        return fail(NTE_NO_KEY);
    }
    const std::optional<vscard::TokenKey>& found =
        key_spec == AT_KEYEXCHANGE ? provider.token_container->exchange : provider.token_container->signature;
    if (!found) {
        return fail(NTE_NO_KEY);
    }
    // Works on a copy, so the override below stays out of the context's own container.
    vscard::TokenKey given = *found;
    if (provider.huge) {
        // Replaces whatever certificate the key has, even none, so CPGetKeyParam reports the
        // largest length for it.
        given.cert = vscard::TokenKey::Cert::huge;
    }
    *key = reinterpret_cast<HCRYPTKEY>(new UserKey{given});
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI CPDestroyKey(HCRYPTPROV, HCRYPTKEY key)
{
    delete reinterpret_cast<UserKey*>(key);
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI
    CPGetKeyParam(HCRYPTPROV, HCRYPTKEY handle, DWORD param, LPBYTE data, LPDWORD length, DWORD flags)
{
    // The certificate is the one key attribute on offer; algorithm and key length are refused as
    // well.
    if (param != KP_CERTIFICATE) {
        return fail(NTE_BAD_TYPE);
    }
    if (flags != 0) {
        return fail(NTE_BAD_FLAGS);
    }
    const vscard::TokenKey& key = reinterpret_cast<UserKey*>(handle)->key;
    switch (key.cert) {
    case vscard::TokenKey::Cert::none:
        return fail(kScardNoSuchCertificate);
    case vscard::TokenKey::Cert::read_fails:
    case vscard::TokenKey::Cert::huge:
        // The length query succeeds and the read that follows fails. A caller thus meets the
        // error, or the length of 4294967295, only after it was told that a certificate exists.
        if (data) {
            return fail(NTE_FAIL);
        }
        *length = key.cert == vscard::TokenKey::Cert::huge ? kLargestLength : kReadFailLength;
        return TRUE;
    case vscard::TokenKey::Cert::bytes:
        break;
    }
    // A certificate is binary, so unlike in copy_out no terminator is counted or written.
    const DWORD needed = static_cast<DWORD>(key.bytes.size());
    if (data && *length < needed) {
        *length = needed;
        return fail(ERROR_MORE_DATA);
    }
    // A null buffer skips the copy and gets only the length.
    if (data) {
        key.bytes.copy(reinterpret_cast<char*>(data), key.bytes.size());
    }
    *length = needed;
    return TRUE;
}

// The kit's token does no cryptography.

__declspec(dllexport) BOOL WINAPI CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*)
{
    return fail(NTE_BAD_ALGID);
}

__declspec(dllexport) BOOL WINAPI CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*)
{
    return fail(NTE_BAD_ALGID);
}

__declspec(dllexport) BOOL WINAPI CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD)
{
    return fail(NTE_BAD_TYPE);
}

// The provider's parameters can be read through CPGetProvParam but not changed.
__declspec(dllexport) BOOL WINAPI CPSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD)
{
    return fail(NTE_BAD_TYPE);
}

__declspec(dllexport) BOOL WINAPI CPExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, LPBYTE, LPDWORD)
{
    return fail(NTE_BAD_TYPE);
}

__declspec(dllexport) BOOL WINAPI CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*)
{
    return fail(NTE_BAD_TYPE);
}

// Refuses every key, including those that CPGetUserKey handed out; the data and its length stay as
// they were.
__declspec(dllexport) BOOL WINAPI CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, LPBYTE, LPDWORD, DWORD)
{
    return fail(NTE_BAD_KEY);
}

__declspec(dllexport) BOOL WINAPI CPDecrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, LPBYTE, LPDWORD)
{
    return fail(NTE_BAD_KEY);
}

// No hash object is ever made, so the hash functions below have no valid handle to work on and
// answer NTE_BAD_HASH.
__declspec(dllexport) BOOL WINAPI CPCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*)
{
    return fail(NTE_BAD_ALGID);
}

__declspec(dllexport) BOOL WINAPI CPHashData(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD)
{
    return fail(NTE_BAD_HASH);
}

__declspec(dllexport) BOOL WINAPI CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD)
{
    return fail(NTE_BAD_HASH);
}

__declspec(dllexport) BOOL WINAPI CPDestroyHash(HCRYPTPROV, HCRYPTHASH)
{
    return fail(NTE_BAD_HASH);
}

__declspec(dllexport) BOOL WINAPI CPSetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD)
{
    return fail(NTE_BAD_HASH);
}

__declspec(dllexport) BOOL WINAPI CPGetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, LPBYTE, LPDWORD, DWORD)
{
    return fail(NTE_BAD_HASH);
}

// Signing takes a hash handle, so it fails on that even when the container has a signature key.
__declspec(dllexport) BOOL WINAPI CPSignHash(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, LPBYTE, LPDWORD)
{
    return fail(NTE_BAD_HASH);
}

__declspec(dllexport) BOOL WINAPI
    CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD)
{
    return fail(NTE_BAD_HASH);
}

// Fails without touching the buffer, so a caller must not take its content for random bytes.
__declspec(dllexport) BOOL WINAPI CPGenRandom(HCRYPTPROV, DWORD, LPBYTE)
{
    return fail(NTE_FAIL);
}

}  // extern "C"
