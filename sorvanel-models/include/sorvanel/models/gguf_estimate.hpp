#pragma once

// Memory arithmetic over a GGUF header: how wide one token's entry in the
// key-value cache is, how the layers divide into full-attention, sliding-window
// and recurrent ones, what each context token adds to the cache, what the
// sliding windows and recurrent state take whatever the context, and the
// memory estimate a model is shown and judged by. Pure functions of the facts.
//
// Header figures are outside input: every product and sum saturates at the
// largest u64 instead of wrapping, so absurd figures make a model look huge,
// never small.

#include "sorvanel/models/gguf.hpp"

#include <cstdint>
#include <optional>

namespace sorvanel::models::gguf {

// Values one context token adds to the cache of one full-attention layer.
struct KvWidths {
    std::uint32_t key = 0;
    std::uint32_t value = 0;
    bool operator==(const KvWidths&) const = default;
};

struct LayerKinds {
    std::uint32_t full = 0;
    std::uint32_t sliding = 0;
    std::uint32_t recurrent = 0;
    bool operator==(const LayerKinds&) const = default;
};

inline constexpr std::uint64_t kv_bytes_per_value = 2;
inline constexpr std::uint64_t recurrent_bytes_per_value = 4;
// A sliding layer holds its window plus this many tokens.
inline constexpr std::uint64_t sliding_window_extra_tokens = 512;
// The estimate counts at most this many context tokens.
inline constexpr std::uint64_t estimate_context_tokens = 8'192;
// The cache part when the header does not tell the cache's size (512 MiB).
inline constexpr std::uint64_t unknown_cache_bytes = 536'870'912;
// Room for the runtime beyond weights and cache (320 MiB).
inline constexpr std::uint64_t runtime_overhead_bytes = 335'544'320;

// Absent without a head count, or when a width does not fit in 32 bits.
std::optional<KvWidths> kv_head_widths(const GgufFacts& facts);
// Absent without a block count.
std::optional<LayerKinds> count_layer_kinds(const GgufFacts& facts);
// Bytes each context token adds to the cache; absent unless both the widths
// and the layer kinds are known.
std::optional<std::uint64_t> kv_bytes_per_token(const GgufFacts& facts);
// Sliding-window caches plus recurrent state; 0 when it cannot be worked out.
std::uint64_t fixed_state_bytes(const GgufFacts& facts);
// File size + cache part + the runtime's overhead.
std::uint64_t estimate_memory_bytes(const GgufFacts& facts, std::uint64_t file_size_bytes);

}  // namespace sorvanel::models::gguf
