// The Windows part of the provider interface, over CryptoAPI: handles are
// HCRYPTPROV and HCRYPTKEY values.
#include "certprop/csp.h"

#include <windows.h>
#include <wincrypt.h>

namespace csp {

namespace {

// A Context carries the handle's value itself, so a cast is enough and ownership does not change.
HCRYPTPROV provider_of(Context context)
{
    return static_cast<HCRYPTPROV>(context);
}

HCRYPTKEY key_of(Key key)
{
    return static_cast<HCRYPTKEY>(key);
}

}  // namespace

Context acquire_context(const char* container, const char* provider, std::uint32_t prov_type, std::uint32_t flags)
{
    // The null Context stands for failure; the reason stays in last_error.
    HCRYPTPROV handle = 0;
    if (!CryptAcquireContextA(&handle, container, provider, prov_type, flags)) {
        return Context{};
    }
    return static_cast<Context>(handle);
}

bool release_context(Context context, std::uint32_t flags)
{
    return CryptReleaseContext(provider_of(context), flags) != FALSE;
}

bool enum_containers(Context context, unsigned char* buffer, std::uint32_t* length, std::uint32_t flags)
{
    // DWORD is a distinct type from std::uint32_t, so the size passes through a local. It is
    // copied back on failure too, because a buffer that is too small reports the size needed.
    DWORD size = *length;
    const BOOL ok = CryptGetProvParam(provider_of(context), PP_ENUMCONTAINERS, buffer, &size, flags);
    *length = size;
    return ok != FALSE;
}

Key get_user_key(Context context, std::uint32_t key_spec)
{
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(provider_of(context), key_spec, &key)) {
        return Key{};
    }
    return static_cast<Key>(key);
}

bool destroy_key(Key key)
{
    return CryptDestroyKey(key_of(key)) != FALSE;
}

bool get_key_certificate(Key key, unsigned char* buffer, std::uint32_t* length)
{
    DWORD size = *length;
    // A null buffer asks only for the size.
    const BOOL ok = CryptGetKeyParam(key_of(key), KP_CERTIFICATE, buffer, &size, 0);
    *length = size;
    return ok != FALSE;
}

std::uint32_t last_error()
{
    // Windows keeps this value per thread, and later API calls may replace it, so read it right
    // after the failure.
    return GetLastError();
}

std::uint32_t key_value(Key key)
{
    // On 64-bit Windows the handle is wider, and only its low 32 bits remain.
    return static_cast<std::uint32_t>(key_of(key));
}

}  // namespace csp
