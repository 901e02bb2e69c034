#include "platform/random.h"

#include <array>
#include <bitset>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RandomBytes, TwoDrawsOfKeySizeDiffer)
{
    std::array<unsigned char, 40> first{};
    std::array<unsigned char, 40> second{};
    ASSERT_TRUE(platform::random_bytes(first.data(), first.size()));
    ASSERT_TRUE(platform::random_bytes(second.data(), second.size()));
    EXPECT_NE(first, second);
}

TEST(RandomBytes, ALargeDrawIsFilledToTheEnd)
{
    // Every byte value shows up in the last 64 KiB when the whole buffer was
    // filled.
    std::vector<unsigned char> buffer(4 << 20, 0);
    ASSERT_TRUE(platform::random_bytes(buffer.data(), buffer.size()));
    std::bitset<256> seen;
    for (std::size_t i = buffer.size() - 65536; i < buffer.size(); ++i) {
        seen.set(buffer[i]);
    }
    EXPECT_EQ(seen.count(), 256u);
}

TEST(RandomBytes, AnEmptyDrawSucceeds)
{
    EXPECT_TRUE(platform::random_bytes(nullptr, 0));
}

}  // namespace
