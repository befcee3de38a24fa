#pragma once

// Binary byte units. Sizes shown to people are whole mebibytes, rounded down
// and labelled "MB", as the rest of the program's messages write them.

#include <cstdint>

namespace sorvanel::core {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

constexpr std::uint64_t whole_mb(std::uint64_t bytes) { return bytes / kMiB; }

}  // namespace sorvanel::core
