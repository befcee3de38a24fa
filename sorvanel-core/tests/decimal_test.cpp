/*
 * Checks that parse_decimal turns a text into an integer only when the whole text is a decimal
 * number that fits the requested type, and gives no value otherwise.
 */
#include "sorvanel/core/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace core = sorvanel::core;

TEST(Decimal, TheWholeTextMustBeTheNumber) {
    struct Case {
        std::string_view text;
        core::PlusSign plus;
        std::optional<std::uint64_t> expected;
    };
    // The second and third rows are the largest 64-bit value and its successor. Leading zeros do
    // not switch to octal, and accepting a plus sign allows exactly one, followed by a digit.
    const Case cases[] = {
        {"0", core::PlusSign::Refused, 0},
        {"18446744073709551615", core::PlusSign::Refused, UINT64_MAX},
        {"18446744073709551616", core::PlusSign::Refused, std::nullopt},  // out of range, not cut
        {"007", core::PlusSign::Refused, 7},
        {"", core::PlusSign::Refused, std::nullopt},
        {"+5", core::PlusSign::Refused, std::nullopt},
        {"+5", core::PlusSign::Accepted, 5},
        {"+", core::PlusSign::Accepted, std::nullopt},
        {"++5", core::PlusSign::Accepted, std::nullopt},
        {"-5", core::PlusSign::Accepted, std::nullopt},
        {" 5", core::PlusSign::Refused, std::nullopt},
        {"5 ", core::PlusSign::Refused, std::nullopt},
        {"5x", core::PlusSign::Refused, std::nullopt},
        {"0x10", core::PlusSign::Refused, std::nullopt},
        {"1e3", core::PlusSign::Refused, std::nullopt},
    };
    for (const Case& c : cases) {
        // Adds the text to a failure message, which would otherwise not tell which row failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core::parse_decimal<std::uint64_t>(c.text, c.plus), c.expected);
    }
}

TEST(Decimal, NarrowAndSignedTypesKeepTheirRange) {
    EXPECT_EQ(core::parse_decimal<std::uint16_t>("65535"), 65535);
    // Cut to 16 bits, 65536 would become 0, so the range check must use the target type.
    EXPECT_EQ(core::parse_decimal<std::uint16_t>("65536"), std::nullopt);
    // Signed types take a minus sign without an option; the option concerns the plus sign alone.
    EXPECT_EQ(core::parse_decimal<long long>("-1"), -1);
    EXPECT_EQ(core::parse_decimal<long long>("+1", core::PlusSign::Accepted), 1);
}
