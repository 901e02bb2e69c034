/*
 * Checks the log's block cipher against a known answer, first with the keys as given and then with
 * the low bit of every key byte flipped. Both tests load their keys through one helper, which
 * replaces the process-wide schedule.
 */
#include "log/des3.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The three-key example of the TDEA standard.
const LogFileKeys kStandardKeys = {
    {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
    {0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01},
    {0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23},
    {},
    {},
};
// 24 characters, three whole blocks; the odd spelling belongs to the text that kCipher encrypts.
const char kPlain[] = "The qufck brown fox jump";
const std::uint8_t kCipher[24] = {0xa8, 0x26, 0xfd, 0x8c, 0xe5, 0x3b, 0x85, 0x5f, 0xcc, 0xe2, 0x1c, 0x81,
                                  0x12, 0x25, 0x6f, 0xe6, 0x68, 0xd5, 0xc0, 0x5d, 0xd9, 0xb6, 0xb9, 0x00};

void expect_standard_answer(const LogFileKeys& keys)
{
    ASSERT_TRUE(des3_load_keys(keys));
    for (int block = 0; block < 3; ++block) {
        std::uint8_t data[8];
        std::memcpy(data, kPlain + 8 * block, 8);
        des3_encrypt_block(data, data);  // in place
        EXPECT_EQ(0, std::memcmp(data, kCipher + 8 * block, 8)) << "block " << block;
    }
}

TEST(Des3, EncryptsTheStandardExample)
{
    expect_standard_answer(kStandardKeys);
}

TEST(Des3, IgnoresTheParityBits)
{
    // Works on a copy; 0x01 becomes 0x00, for example, and the ciphertext must stay the same.
    LogFileKeys flipped = kStandardKeys;
    for (std::uint8_t* key : {flipped.key1, flipped.key2, flipped.key3}) {
        for (int i = 0; i < 8; ++i)
            key[i] ^= 1;
    }
    expect_standard_answer(flipped);
}

}  // namespace
