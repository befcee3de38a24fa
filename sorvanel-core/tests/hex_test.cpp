/*
 * Checks that bytes are written in order as two lower-case digits and that a 64-bit number is
 * padded to sixteen digits, most significant first. The digit check accepts both cases of letters.
 */
#include "sorvanel/core/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace core = sorvanel::core;

TEST(Hex, BytesInOrderAndNumbersMostSignificantFirst) {
    const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(core::hex_encode(bytes), "000fa0ff");
    EXPECT_EQ(core::hex_encode(std::span<const unsigned char>()), "");
    EXPECT_EQ(core::hex_encode(std::uint64_t{0}), "0000000000000000");
    EXPECT_EQ(core::hex_encode(std::uint64_t{0x0123456789abcdef}), "0123456789abcdef");
    EXPECT_EQ(core::hex_encode(UINT64_MAX), "ffffffffffffffff");
}

TEST(Hex, DigitTextOfAnExactLength) {
    EXPECT_TRUE(core::is_hex_text("09afAF", 6));
    // The length must match exactly: six valid digits fail against five.
    EXPECT_FALSE(core::is_hex_text("09afAF", 5));
    EXPECT_FALSE(core::is_hex_text("09ag", 4));
    EXPECT_FALSE(core::is_hex_text("", 1));
    EXPECT_TRUE(core::is_hex_text("", 0));
}
