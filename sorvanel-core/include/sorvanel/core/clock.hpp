#pragma once

#include <cstdint>

namespace sorvanel::core {

// Whole seconds since the Unix epoch, 0 when the clock is before it.
std::int64_t unix_now();
// Milliseconds on a monotonic clock, for durations.
std::uint64_t monotonic_ms();

}  // namespace sorvanel::core
