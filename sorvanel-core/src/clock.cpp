/*
 * Reads the wall clock as whole Unix seconds, never below zero, and the steady clock as
 * milliseconds, whose values are meaningful just as differences between two readings.
 */
#include "sorvanel/core/clock.hpp"

#include <chrono>

namespace sorvanel::core {

std::int64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::uint64_t monotonic_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace sorvanel::core
