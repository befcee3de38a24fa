#pragma once

// Binary byte units. Sizes shown to people are whole mebibytes, rounded down
// and labelled "MB", as the rest of the program's messages write them.

#include <cstdint>
#include <string>

namespace sorvanel::core {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

constexpr std::uint64_t whole_mb(std::uint64_t bytes) { return bytes / kMiB; }

// A size shown beside the limit it passed: "65 MB" and "64 MB", or, where
// whole MB would show the two as one figure, both in bytes ("67108865
// bytes" and "67108864 bytes"), so the message never reads "64 MB, up to
// 64 MB".
struct SizeBesideLimit {
    std::string size;
    std::string limit;
};
inline SizeBesideLimit size_beside_limit(std::uint64_t size, std::uint64_t limit) {
    if (whole_mb(size) != whole_mb(limit))
        return {std::to_string(whole_mb(size)) + " MB", std::to_string(whole_mb(limit)) + " MB"};
    return {std::to_string(size) + " bytes", std::to_string(limit) + " bytes"};
}

}  // namespace sorvanel::core
