#include "platform/des3.h"

#include <array>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using Block = std::array<std::uint8_t, 8>;

Block from_hex(std::string_view hex)
{
    Block block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
        block[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return block;
}

struct KnownAnswer {
    const char* key1;
    const char* key2;
    const char* key3;
    const char* plain;
    const char* cipher;
};

// Answers of `openssl enc -des-ede3 -nopad -K <key1><key2><key3>`.
constexpr KnownAnswer kAnswers[] = {
    // three independent keys: the TDEA example of NIST SP 800-67
    {"0123456789ABCDEF", "23456789ABCDEF01", "456789ABCDEF0123", "5468652071756663", "A826FD8CE53B855F"},
    // three equal keys are single DES: the worked example of the DES standard
    {"133457799BBCDFF1", "133457799BBCDFF1", "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
};

Block encrypt(platform::Des3Block& des, Block key1, Block key2, Block key3, Block plain)
{
    EXPECT_TRUE(des.load_keys(key1.data(), key2.data(), key3.data()));
    Block out{};
    EXPECT_TRUE(des.encrypt_block(plain.data(), out.data()));
    return out;
}

Block flip_parity(Block key)
{
    for (auto& byte : key) {
        byte ^= 1;
    }
    return key;
}

TEST(Des3Block, GivesTheKnownAnswers)
{
    for (const KnownAnswer& answer : kAnswers) {
        platform::Des3Block des;
        EXPECT_EQ(
            encrypt(des, from_hex(answer.key1), from_hex(answer.key2), from_hex(answer.key3), from_hex(answer.plain)),
            from_hex(answer.cipher))
            << answer.cipher;
    }
}

TEST(Des3Block, IgnoresTheParityBitsOfTheKeys)
{
    const KnownAnswer& answer = kAnswers[0];
    platform::Des3Block des;
    EXPECT_EQ(encrypt(des, flip_parity(from_hex(answer.key1)), flip_parity(from_hex(answer.key2)),
                      flip_parity(from_hex(answer.key3)), from_hex(answer.plain)),
              from_hex(answer.cipher));
}

TEST(Des3Block, EncryptsInPlaceAndTakesNewKeys)
{
    platform::Des3Block des;
    for (const KnownAnswer& answer : kAnswers) {
        const Block key1 = from_hex(answer.key1), key2 = from_hex(answer.key2), key3 = from_hex(answer.key3);
        ASSERT_TRUE(des.load_keys(key1.data(), key2.data(), key3.data()));
        Block block = from_hex(answer.plain);
        EXPECT_TRUE(des.encrypt_block(block.data(), block.data()));
        EXPECT_EQ(block, from_hex(answer.cipher)) << answer.cipher;
    }
}

// The system's cipher call fails on a block without a schedule; that failure
// is the answer, whatever the call left in the buffer.
TEST(Des3Block, ReportsTheFailureOfTheCipherCall)
{
    platform::Des3Block des;
    Block block = from_hex(kAnswers[0].plain);
    EXPECT_FALSE(des.encrypt_block(block.data(), block.data()));
}

}  // namespace
