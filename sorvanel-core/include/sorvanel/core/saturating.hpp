#pragma once

// Sums and products of sizes and counts that come from outside (file headers,
// the machine, settings) stop at the largest value of their type instead of
// wrapping: a figure too large to hold must read as "too large", never as a
// small number that happens to fit. Mixed operands are computed in their
// common type, as plain arithmetic would; a difference keeps the type of the
// value it is taken from, since it can only shrink.

#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace sorvanel::core {

template <std::unsigned_integral A, std::unsigned_integral B, std::unsigned_integral... Rest>
constexpr std::common_type_t<A, B, Rest...> saturating_add(A a, B b, Rest... rest) {
    using T = std::common_type_t<A, B, Rest...>;
    T sum = 0;
    if (__builtin_add_overflow(T{a}, T{b}, &sum)) sum = std::numeric_limits<T>::max();
    if constexpr (sizeof...(Rest) > 0)
        return saturating_add(sum, rest...);
    else
        return sum;
}

template <std::unsigned_integral A, std::unsigned_integral B, std::unsigned_integral... Rest>
constexpr std::common_type_t<A, B, Rest...> saturating_mul(A a, B b, Rest... rest) {
    using T = std::common_type_t<A, B, Rest...>;
    T product = 0;
    if (__builtin_mul_overflow(T{a}, T{b}, &product)) product = std::numeric_limits<T>::max();
    if constexpr (sizeof...(Rest) > 0)
        return saturating_mul(product, rest...);
    else
        return product;
}

// a − b, or 0 when b is at least a.
template <std::unsigned_integral A, std::unsigned_integral B>
constexpr A saturating_sub(A a, B b) {
    return b >= a ? A{0} : static_cast<A>(a - b);
}

// `value` in a narrower type, or that type's largest value when it does not fit.
template <std::unsigned_integral To, std::unsigned_integral From>
constexpr To saturating_cast(From value) {
    return value > std::numeric_limits<To>::max() ? std::numeric_limits<To>::max()
                                                  : static_cast<To>(value);
}

// A real number truncated toward zero; at or above 2^64 it is the largest
// u64, and negative values and NaN are 0.
constexpr std::uint64_t truncate_to_u64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace sorvanel::core
