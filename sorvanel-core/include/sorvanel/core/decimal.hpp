#pragma once

// Whole decimal numbers read from files, command lines and the kernel: the
// whole text must be the number (no spaces, no trailing bytes), a value out of
// the type's range is refused rather than cut, and a minus sign is read only
// for signed types. std::from_chars ignores the locale a GUI toolkit may set.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace sorvanel::core {

enum class PlusSign { Refused, Accepted };

template <std::integral T>
std::optional<T> parse_decimal(std::string_view text, PlusSign plus = PlusSign::Refused) {
    if (plus == PlusSign::Accepted && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace sorvanel::core
