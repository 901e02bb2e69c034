/*
 * Builds and reads back encrypted log files for tests. A file is a 16-byte header, "Salted__" plus
 * the salt, followed by cipher text. log_text checks that header and passes the rest to
 * cfb64_decrypt. Both directions go through one cfb64 helper, which the build takes either from
 * OpenSSL or from a loop over platform::Des3Block. The helper keeps nothing between calls, so each
 * call starts again from the iv.
 */
#include "testsupport/log_fixtures.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#if defined(LOG_TEST_OPENSSL)
#include <openssl/evp.h>
#else
#include "platform/des3.h"
#endif

const LogFileKeys kTestKeys = {
    {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, {0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01},
    {0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23}, {0xf6, 0x9f, 0x24, 0x45, 0xdf, 0x4f, 0x9b, 0x17},
    {0x5a, 0x17, 0x00, 0xff, 0x80, 0x0a, 0x25, 0x73},
};

const char kOpening[] = "Log file initialized...";

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // These iterators read raw bytes and skip no white space. A file that does not open gives an
    // empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes)
{
    // The temporary stream closes at the end of the statement, so the bytes are flushed before a
    // test reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string log_header(const LogFileKeys& keys)
{
    // The length is given because a salt may hold a zero byte, as the one in kTestKeys does.
    return "Salted__" + std::string(reinterpret_cast<const char*>(keys.salt), 8);
}

namespace {

#if defined(LOG_TEST_OPENSSL)

std::string cfb64(const LogFileKeys& keys, const std::string& in, int encrypt)
{
    unsigned char key[24];
    std::copy(keys.key1, keys.key1 + 8, key);
    std::copy(keys.key2, keys.key2 + 8, key + 8);
    std::copy(keys.key3, keys.key3 + 8, key + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Room for one block more than the input; the resize below cuts the text to the count OpenSSL
    // reports.
    std::string out(in.size() + 8, '\0');
    int length = 0, final_length = 0;
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cfb64(), nullptr, key, keys.iv, encrypt);
    EVP_CipherUpdate(ctx.get(), to, &length, reinterpret_cast<const unsigned char*>(in.data()),
                     static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx.get(), to + length, &final_length);
    out.resize(static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length));
    return out;
}

#else

// C[i] = P[i] XOR E(C[i-1]), C[-1] = iv, per 8-byte block.
std::string cfb64(const LogFileKeys& keys, const std::string& in, int encrypt)
{
    platform::Des3Block block;
    block.load_keys(keys.key1, keys.key2, keys.key3);
    std::uint8_t previous[8];
    std::copy(keys.iv, keys.iv + 8, previous);
    std::string out = in;
    // A text of 20 bytes takes three rounds, at 0, 8 and 16, and the last uses only 4 bytes of its
    // stream.
    for (std::size_t at = 0; at < in.size(); at += 8) {
        std::uint8_t stream[8];
        // The block cipher runs forwards for decryption too, since it only makes the stream that
        // is XORed in.
        if (!block.encrypt_block(previous, stream)) {
            return {};
        }
        for (std::size_t i = 0; i < 8 && at + i < in.size(); ++i) {
            out[at + i] = static_cast<char>(stream[i] ^ static_cast<std::uint8_t>(in[at + i]));
            // The feedback is the cipher byte: the one just written when encrypting, the one just
            // read when decrypting.
            previous[i] = static_cast<std::uint8_t>(encrypt ? out[at + i] : in[at + i]);
        }
    }
    return out;
}

#endif

}  // namespace

std::string cfb64_encrypt(const LogFileKeys& keys, const std::string& plain)
{
    return cfb64(keys, plain, 1);
}

std::string cfb64_decrypt(const LogFileKeys& keys, const std::string& cipher)
{
    return cfb64(keys, cipher, 0);
}

std::string log_text(const std::string& path, const LogFileKeys& keys)
{
    const std::string bytes = read_file(path);
    // compare stops at the end of a short file, which then differs from the header, so substr(16)
    // is reached only with at least 16 bytes.
    if (bytes.compare(0, 16, log_header(keys)) != 0) {
        return {};
    }
    return cfb64_decrypt(keys, bytes.substr(16));
}
