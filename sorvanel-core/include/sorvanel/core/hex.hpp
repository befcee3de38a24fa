#pragma once

// Lower-case hexadecimal text for digests, random names and identifiers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvanel::core {

// Two digits per byte, in the order given.
std::string hex_encode(std::span<const unsigned char> bytes);

// Sixteen digits, most significant first, leading zeros kept.
std::string hex_encode(std::uint64_t value);

// True when `text` is exactly `digits` hexadecimal digits, in either case.
bool is_hex_text(std::string_view text, std::size_t digits);

}  // namespace sorvanel::core
