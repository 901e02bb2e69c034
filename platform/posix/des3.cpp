// The POSIX part of platform/des3.h: one-block DES-EDE3 encryption.
#include "platform/des3.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace platform {

struct Des3Block::Impl {
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx{EVP_CIPHER_CTX_new()};
};

Des3Block::Des3Block() : impl_(std::make_unique<Impl>()) {}

Des3Block::~Des3Block() = default;

bool Des3Block::load_keys(const std::uint8_t key1[8], const std::uint8_t key2[8], const std::uint8_t key3[8])
{
    std::uint8_t key[24];
    std::memcpy(key, key1, 8);
    std::memcpy(key + 8, key2, 8);
    std::memcpy(key + 16, key3, 8);
    EVP_CIPHER_CTX* ctx = impl_->ctx.get();
    const bool loaded = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr) == 1 &&
                        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    return loaded;
}

bool Des3Block::encrypt_block(const std::uint8_t in[8], std::uint8_t out[8])
{
    std::uint8_t block[8];
    std::memcpy(block, in, 8);
    int length = 0;
    return impl_->ctx && EVP_EncryptUpdate(impl_->ctx.get(), out, &length, block, 8) == 1 && length == 8;
}

}  // namespace platform
