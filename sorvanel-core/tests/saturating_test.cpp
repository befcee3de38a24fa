/*
 * Checks arithmetic that stops at the ends of the range where plain unsigned arithmetic would
 * wrap. Sums and products take two or more operands and work in their common type.
 */
#include "sorvanel/core/saturating.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace core = sorvanel::core;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

TEST(Saturating, SumsAndProductsStopAtTheLargestValueOfTheirType) {
    EXPECT_EQ(core::saturating_add(kU64Max - 1, std::uint64_t{1}), kU64Max);
    EXPECT_EQ(core::saturating_add(kU64Max, kU64Max), kU64Max);
    EXPECT_EQ(core::saturating_add(kU32Max, 2u), kU32Max);  // not 1
    EXPECT_EQ(core::saturating_add(std::uint64_t{1}, 2u, 3u), 6u);
    EXPECT_EQ(core::saturating_add(kU64Max, 1u, 0u), kU64Max);

    // The true product is 2^64, one more than the maximum; plain multiplication would give 0.
    EXPECT_EQ(core::saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kU64Max);
    EXPECT_EQ(core::saturating_mul(kU32Max, 2u), kU32Max);
    EXPECT_EQ(core::saturating_mul(std::uint64_t{0}, kU64Max), 0u);
    EXPECT_EQ(core::saturating_mul(std::uint64_t{3}, 5u, 7u), 105u);
}

TEST(Saturating, MixedOperandsWidenToTheCommonType) {
    // A 32-bit count times a 64-bit byte figure is a 64-bit figure, never cut to 32 bits.
    const auto product = core::saturating_mul(kU32Max, std::uint64_t{4});
    // decltype keeps the const of the variable, hence the const in the expected type.
    static_assert(std::is_same_v<decltype(product), const std::uint64_t>);
    EXPECT_EQ(product, std::uint64_t{kU32Max} * 4);
    // The sum is 2^32, which fits in 64 bits and so is not capped.
    EXPECT_EQ(core::saturating_add(kU32Max, std::uint64_t{1}), std::uint64_t{1} << 32);
}

TEST(Saturating, DifferencesAndNarrowingStopAtTheEnds) {
    EXPECT_EQ(core::saturating_sub(5u, 7u), 0u);
    EXPECT_EQ(core::saturating_sub(7u, 7u), 0u);
    // Cutting 2^40 to 32 bits first would leave 0 and a wrong answer of 7.
    EXPECT_EQ(core::saturating_sub(7u, std::uint64_t{1} << 40), 0u);
    EXPECT_EQ(core::saturating_sub(kU64Max, 1u), kU64Max - 1);

    // A plain cast of 2^32 would give 0.
    EXPECT_EQ(core::saturating_cast<std::uint32_t>(std::uint64_t{kU32Max} + 1), kU32Max);
    EXPECT_EQ(core::saturating_cast<std::uint32_t>(std::uint64_t{42}), 42u);

    EXPECT_EQ(core::truncate_to_u64(2.9), 2u);
    EXPECT_EQ(core::truncate_to_u64(-1.0), 0u);
    EXPECT_EQ(core::truncate_to_u64(std::nan("")), 0u);
    // This is 2^64, the first double above the range. Converting such a value, or NaN, directly to
    // an integer is undefined in C++, so the bounds must be tested first.
    EXPECT_EQ(core::truncate_to_u64(18446744073709551616.0), kU64Max);
    EXPECT_EQ(core::truncate_to_u64(1e300), kU64Max);
}
