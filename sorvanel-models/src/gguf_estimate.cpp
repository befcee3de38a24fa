/*
 * Estimates the memory a model needs from its header facts, as file size plus cache plus a fixed
 * overhead. The cache has a part that grows with the token count, held by full-attention layers,
 * and a part that does not, held by sliding-window and recurrent layers. Both parts build on the
 * same two helpers, one for key and value widths and one for layer counts, which return nothing
 * when the header lacks what they need. Header numbers are treated as arbitrary, so sums and
 * products either saturate or are widened and range-checked.
 */
#include "sorvanel/models/gguf_estimate.hpp"

#include "sorvanel/core/saturating.hpp"

#include <algorithm>
#include <limits>

namespace sorvanel::models::gguf {
namespace {

using core::saturating_add;
using core::saturating_mul;
using core::saturating_sub;

// Only an absent key/value head count falls back to the full head count; a count of zero that is
// present is kept.
std::optional<std::uint32_t> kv_heads(const GgufFacts& facts) {
    return facts.head_count_kv ? facts.head_count_kv : facts.head_count;
}

// heads × per-head length, absent when it does not fit in 32 bits.
std::optional<std::uint32_t> width(std::uint32_t heads, std::uint32_t per_head) {
    // Widening one factor first makes the multiplication 64-bit, so the range check sees the true
    // product.
    const std::uint64_t product = std::uint64_t{heads} * per_head;
    if (product > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(product);
}

}  // namespace

// An explicit key length wins, and a missing value length copies it. Otherwise the embedding is
// split over the full head count: embedding 4096, 32 heads and 8 key/value heads give 128 per
// head, so both widths are 1024.
std::optional<KvWidths> kv_head_widths(const GgufFacts& facts) {
    const auto heads = kv_heads(facts);
    if (!heads) return std::nullopt;
    if (facts.key_length) {
        const auto key = width(*heads, *facts.key_length);
        const auto value = width(*heads, facts.value_length.value_or(*facts.key_length));
        if (!key || !value) return std::nullopt;
        return KvWidths{*key, *value};
    }
    if (!facts.embedding_length || !facts.head_count || *facts.head_count == 0) return std::nullopt;
    const auto both = width(*heads, *facts.embedding_length / *facts.head_count);
    if (!both) return std::nullopt;
    return KvWidths{*both, *both};
}

// With 48 layers left after the subtractions, an interval of 6 and no sliding window, the result
// is 8 full, 0 sliding and 40 recurrent. An interval of zero or none makes every layer an
// attention layer.
std::optional<LayerKinds> count_layer_kinds(const GgufFacts& facts) {
    if (!facts.block_count) return std::nullopt;
    const std::uint32_t n =
        saturating_sub(saturating_sub(*facts.block_count, facts.nextn_predict_layers.value_or(0)),
                       facts.shared_kv_layers.value_or(0));

    // Layer i (from 1) is recurrent unless i is a multiple of the interval. The
    // counts are worked out without visiting every layer: a header may claim
    // billions of them.
    const std::uint32_t interval = facts.full_attention_interval.value_or(0);
    const std::uint32_t attention = interval == 0 ? n : n / interval;

    // Only layers the sliding pattern covers can be sliding, and the pattern is
    // at most a few thousand entries long.
    std::uint32_t sliding = 0;
    if (facts.sliding_window) {
        const auto& pattern = facts.sliding_window_pattern;
        // Pattern entries beyond the layer count are ignored, and attention layers beyond the
        // pattern count as full.
        const std::uint64_t covered = std::min<std::uint64_t>(n, pattern.size());
        for (std::uint64_t i = 1; i <= covered; ++i) {
            const bool is_attention = interval == 0 || i % interval == 0;
            if (is_attention && pattern[static_cast<std::size_t>(i - 1)]) ++sliding;
        }
    }
    // Neither subtraction can wrap: sliding layers were counted among the attention layers, and
    // those never exceed n.
    return LayerKinds{attention - sliding, sliding, n - attention};
}

// Only full layers count here, since the others do not grow with the context. Widths of 1024 each
// and 32 full layers give 65536 values per token, before the bytes per value.
std::optional<std::uint64_t> kv_bytes_per_token(const GgufFacts& facts) {
    const auto widths = kv_head_widths(facts);
    const auto layers = count_layer_kinds(facts);
    if (!widths || !layers) return std::nullopt;
    return saturating_mul(layers->full, std::uint64_t{widths->key} + widths->value,
                          kv_bytes_per_value);
}

std::uint64_t fixed_state_bytes(const GgufFacts& facts) {
    const auto layers = count_layer_kinds(facts);
    if (!layers) return 0;

    std::uint64_t sliding_part = 0;
    const auto widths = kv_head_widths(facts);
    if (layers->sliding > 0 && widths && facts.sliding_window) {
        // kv_head_widths succeeded, so a head count is there.
        const std::uint32_t heads = *kv_heads(facts);
        // A sliding-window length that is absent, or whose width overflows 32 bits, falls back to
        // the ordinary width.
        const auto swa = [heads](std::optional<std::uint32_t> per_head, std::uint32_t fallback) {
            if (!per_head) return fallback;
            return width(heads, *per_head).value_or(fallback);
        };
        const std::uint64_t key = swa(facts.key_length_swa, widths->key);
        const std::uint64_t value = swa(facts.value_length_swa, widths->value);
        sliding_part = saturating_mul(
            layers->sliding, std::uint64_t{*facts.sliding_window} + sliding_window_extra_tokens,
            key + value, kv_bytes_per_value);
    }

    std::uint64_t recurrent_part = 0;
    if (layers->recurrent > 0 && facts.ssm_inner_size && facts.ssm_state_size) {
        const std::uint64_t inner = *facts.ssm_inner_size;
        const std::uint64_t state = *facts.ssm_state_size;
        const std::uint64_t groups = facts.ssm_group_count.value_or(0);
        const std::uint64_t kernel = facts.ssm_conv_kernel.value_or(0);
        std::uint64_t per_layer = inner * state;  // both below 2^32: fits
        // The guard keeps kernel - 1 from wrapping at zero. Inner 4096, state 16, kernel 4 and no
        // groups give 65536 + 3 × 4096 = 77824 values per layer.
        if (kernel > 0)
            per_layer = saturating_add(
                per_layer,
                saturating_mul(kernel - 1, saturating_add(inner, saturating_mul(std::uint64_t{2},
                                                                                groups, state))));
        recurrent_part = saturating_mul(layers->recurrent, per_layer, recurrent_bytes_per_value);
    }
    return saturating_add(sliding_part, recurrent_part);
}

std::uint64_t estimate_memory_bytes(const GgufFacts& facts, std::uint64_t file_size_bytes) {
    // This flat figure stands for the whole cache when widths or layers are unknown; otherwise it
    // is overwritten, not added to.
    std::uint64_t cache = unknown_cache_bytes;
    if (const auto per_token = kv_bytes_per_token(facts)) {
        // The smaller of the model's context and the estimate's limit is used, or the limit if no
        // context is given.
        const std::uint64_t tokens =
            facts.context_length && *facts.context_length < estimate_context_tokens
                ? *facts.context_length
                : estimate_context_tokens;
        cache = saturating_add(fixed_state_bytes(facts), saturating_mul(*per_token, tokens));
    }
    return saturating_add(saturating_add(file_size_bytes, cache), runtime_overhead_bytes);
}

}  // namespace sorvanel::models::gguf
