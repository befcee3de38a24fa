/*
 * Writes bytes and 64-bit numbers as lower-case hex and checks hex text, where upper case is
 * accepted too.
 */
#include "sorvanel/core/hex.hpp"

#include <array>

namespace sorvanel::core {

std::string hex_encode(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

bool is_hex_text(std::string_view text, std::size_t digits) {
    // The length must match exactly; a "0x" prefix fails at the x.
    if (text.size() != digits) return false;
    for (const char c : text) {
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

std::string hex_encode(std::uint64_t value) {
    std::array<unsigned char, 8> bytes{};
    // Filled from the last byte back, so the highest byte comes first on any host: 255 gives
    // "00000000000000ff".
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        *it = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    return hex_encode(bytes);
}

}  // namespace sorvanel::core
