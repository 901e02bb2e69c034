// The Windows part of platform/des3.h: one-block DES-EDE3 encryption.
#include "platform/des3.h"

#include <cstring>
#include <windows.h>
#include <wincrypt.h>

namespace platform {

struct Des3Block::Impl {
    struct Provider {
        HCRYPTPROV handle = 0;
        Provider() = default;
        Provider(const Provider&) = delete;
        Provider& operator=(const Provider&) = delete;
        ~Provider()
        {
            if (handle) {
                CryptReleaseContext(handle, 0);
            }
        }
    };
    struct Key {
        HCRYPTKEY handle = 0;
        Key() = default;
        Key(const Key&) = delete;
        Key& operator=(const Key&) = delete;
        ~Key() { reset(0); }
        void reset(HCRYPTKEY key)
        {
            if (handle) {
                CryptDestroyKey(handle);
            }
            handle = key;
        }
    };
    Provider provider;  // declared first: outlives the key
    Key key;
};

Des3Block::Des3Block() : impl_(std::make_unique<Impl>()) {}

Des3Block::~Des3Block() = default;

bool Des3Block::load_keys(const std::uint8_t key1[8], const std::uint8_t key2[8], const std::uint8_t key3[8])
{
    HCRYPTPROV& provider = impl_->provider.handle;
    if (!provider &&
        !CryptAcquireContextA(&provider, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    struct {
        BLOBHEADER header;
        DWORD size;
        BYTE bytes[24];
    } blob{{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_3DES}, 24, {}};
    std::memcpy(blob.bytes, key1, 8);
    std::memcpy(blob.bytes + 8, key2, 8);
    std::memcpy(blob.bytes + 16, key3, 8);
    HCRYPTKEY key = 0;
    const BOOL imported = CryptImportKey(provider, reinterpret_cast<BYTE*>(&blob), sizeof blob, 0, 0, &key);
    SecureZeroMemory(&blob, sizeof blob);
    if (!imported) {
        return false;
    }
    impl_->key.reset(key);
    DWORD mode = CRYPT_MODE_ECB;
    return CryptSetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0) != FALSE;
}

bool Des3Block::encrypt_block(const std::uint8_t in[8], std::uint8_t out[8])
{
    BYTE block[8];
    std::memcpy(block, in, 8);
    DWORD length = sizeof block;
    if (!impl_->key.handle || !CryptEncrypt(impl_->key.handle, 0, FALSE, 0, block, &length, sizeof block) ||
        length != sizeof block) {
        return false;
    }
    std::memcpy(out, block, 8);
    return true;
}

}  // namespace platform
