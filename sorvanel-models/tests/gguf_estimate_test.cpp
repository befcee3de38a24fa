/*
 * Checks how header facts become a memory estimate. Head widths and layer kinds come first; from
 * them follow the KV bytes per token and a fixed state for sliding and recurrent layers. The
 * estimate adds the file size, the KV bytes for at most 8192 tokens, the fixed state and 320 MiB.
 * Facts that are missing give an empty result or a fallback, and sums too large for 64 bits stop
 * at the maximum.
 */
#include "sorvanel/models/gguf_estimate.hpp"

#include "gguf_writer.hpp"
#include "test_files.hpp"

#include "sorvanel/core/units.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sorvanel::models::gguf {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The base that tests change field by field. It has no value length, so values use the key length:
// 8 KV heads × 128 = 1024 for both.
GgufFacts llama_8b() {
    GgufFacts f;
    f.architecture = "llama";
    f.block_count = 32;
    f.head_count = 32;
    f.head_count_kv = 8;
    f.key_length = 128;
    return f;
}

TEST(GgufEstimate, LlamaHeaderGivesTheReferenceFigures) {
    GgufFacts f = llama_8b();
    EXPECT_EQ(kv_head_widths(f), (KvWidths{1024, 1024}));
    EXPECT_EQ(count_layer_kinds(f), (LayerKinds{32, 0, 0}));
    // 32 layers × (1024 + 1024) × 2 bytes.
    EXPECT_EQ(kv_bytes_per_token(f), 131'072u);
    EXPECT_EQ(fixed_state_bytes(f), 0u);

    const std::uint64_t file = 4'920'734'016;
    f.context_length = 4096;
    // 4096 tokens × 131,072 bytes = 536,870,912.
    EXPECT_EQ(estimate_memory_bytes(f, file), file + 536'870'912 + 320 * core::kMiB);
    f.context_length = 131'072;
    // The context is capped at 8192 tokens: 8192 × 131,072 = 1,073,741,824. A missing context
    // length below gives the same figure.
    EXPECT_EQ(estimate_memory_bytes(f, file), file + 1'073'741'824 + 320 * core::kMiB);
    f.context_length.reset();
    EXPECT_EQ(estimate_memory_bytes(f, file), file + 1'073'741'824 + 320 * core::kMiB);
    // One token under the cap, so the length is used as it is.
    f.context_length = 8191;
    EXPECT_EQ(estimate_memory_bytes(f, file),
              file + std::uint64_t{131'072} * 8191 + 320 * core::kMiB);
}

TEST(GgufEstimate, HeadDimensionComesFromTheEmbeddingWithoutAKeyLength) {
    GgufFacts f = llama_8b();
    f.key_length.reset();
    f.embedding_length = 4096;
    // 4096 / 32 heads = 128 per head, times 8 KV heads.
    EXPECT_EQ(kv_head_widths(f), (KvWidths{1024, 1024}));
    f.value_length = 64;  // only used beside a key length
    EXPECT_EQ(kv_head_widths(f), (KvWidths{1024, 1024}));
    f.key_length = 192;
    EXPECT_EQ(kv_head_widths(f), (KvWidths{8 * 192, 8 * 64}));

    GgufFacts no_heads = llama_8b();
    no_heads.head_count_kv.reset();
    no_heads.head_count.reset();
    EXPECT_EQ(kv_head_widths(no_heads), std::nullopt);
    EXPECT_EQ(kv_bytes_per_token(no_heads), std::nullopt);
    // 872,415,232 is 832 MiB: the usual 320 MiB plus 512 MiB in place of the KV share that can't
    // be worked out.
    EXPECT_EQ(estimate_memory_bytes(no_heads, 1000), 1000 + 872'415'232u);

    GgufFacts zero_heads = llama_8b();
    zero_heads.key_length.reset();
    zero_heads.embedding_length = 4096;
    // The head size would be 4096 / 0, so the widths are absent instead.
    zero_heads.head_count = 0;
    EXPECT_EQ(kv_head_widths(zero_heads), std::nullopt);

    GgufFacts only_kv = llama_8b();  // head_count_kv alone needs a key length
    only_kv.head_count.reset();
    only_kv.key_length.reset();
    only_kv.embedding_length = 4096;
    EXPECT_EQ(kv_head_widths(only_kv), std::nullopt);
}

TEST(GgufEstimate, WidthsBeyondThirtyTwoBitsAreAbsent) {
    GgufFacts f = llama_8b();
    f.head_count_kv = 65'536;
    f.key_length = 65'536;  // 2^32
    EXPECT_EQ(kv_head_widths(f), std::nullopt);
    // Keys now fit, at 65,536 × 65,535, but values at 65,536 × 65,537 pass 32 bits. One side too
    // wide makes both absent.
    f.key_length = 65'535;
    f.value_length = 65'537;
    EXPECT_EQ(kv_head_widths(f), std::nullopt);
}

TEST(GgufEstimate, LayersDivideByIntervalAndDeductions) {
    GgufFacts f;
    f.block_count = 48;
    f.full_attention_interval = 4;
    // 48 / 4 = 12 full layers, and the other 36 are recurrent. An interval of 0 is ignored rather
    // than divided by.
    EXPECT_EQ(count_layer_kinds(f), (LayerKinds{12, 0, 36}));
    f.full_attention_interval = 0;
    EXPECT_EQ(count_layer_kinds(f), (LayerKinds{48, 0, 0}));

    GgufFacts g;
    g.block_count = 40;
    g.nextn_predict_layers = 1;
    EXPECT_EQ(count_layer_kinds(g), (LayerKinds{39, 0, 0}));
    g.shared_kv_layers = 100;
    // 40 - 1 - 100 would be negative; the count stops at 0.
    EXPECT_EQ(count_layer_kinds(g), (LayerKinds{0, 0, 0}));
    g.head_count = 8;
    g.key_length = 128;
    // Known widths with no layers left give 0, which differs from the empty result for unknown
    // widths.
    EXPECT_EQ(kv_bytes_per_token(g), 0u);

    EXPECT_EQ(count_layer_kinds(GgufFacts{}), std::nullopt);
    EXPECT_EQ(fixed_state_bytes(GgufFacts{}), 0u);
}

TEST(GgufEstimate, SlidingLayersJoinTheFixedState) {
    GgufFacts f;
    f.block_count = 12;
    f.head_count = 8;
    f.head_count_kv = 4;
    f.key_length = 256;
    f.context_length = 32'768;
    // Layers 5 and 11 are full, the other ten are sliding.
    for (int i = 0; i < 12; ++i) f.sliding_window_pattern.push_back(i % 6 != 5);

    // Without a window size the pattern means nothing: every layer is full.
    EXPECT_EQ(count_layer_kinds(f), (LayerKinds{12, 0, 0}));

    f.sliding_window = 1024;
    EXPECT_EQ(count_layer_kinds(f), (LayerKinds{2, 10, 0}));
    const std::uint64_t widths = 1024 + 1024;
    EXPECT_EQ(kv_bytes_per_token(f), 2 * widths * 2);
    // A sliding layer holds its window plus 512 tokens however long the context is: 10 × 1536 ×
    // 2048 × 2 = 62,914,560 bytes.
    EXPECT_EQ(fixed_state_bytes(f), std::uint64_t{10} * (1024 + 512) * widths * 2);
    EXPECT_EQ(estimate_memory_bytes(f, 0),
              fixed_state_bytes(f) + 2 * widths * 2 * 8192 + 320 * core::kMiB);

    // The separate lengths apply to sliding layers alone: 4 heads × 128 and 4 × 64.
    f.key_length_swa = 128;
    f.value_length_swa = 64;
    EXPECT_EQ(fixed_state_bytes(f), 10 * (1024 + 512) * (4 * 128 + 4 * 64) * 2);
    f.key_length_swa = 4'294'967'295u;  // overflowing width falls back to the ordinary one
    EXPECT_EQ(fixed_state_bytes(f), 10 * (1024 + 512) * (1024 + 4 * 64) * 2);

    // A pattern shorter than the layers leaves the rest full.
    f.sliding_window_pattern.resize(3);
    EXPECT_EQ(count_layer_kinds(f), (LayerKinds{9, 3, 0}));
}

TEST(GgufEstimate, RecurrentLayersJoinTheFixedState) {
    GgufFacts f;
    f.block_count = 48;
    f.full_attention_interval = 4;
    f.ssm_inner_size = 4096;
    f.ssm_state_size = 128;
    f.ssm_group_count = 1;
    f.ssm_conv_kernel = 4;
    // 2,149,376 per layer is 4096 × 128 × 4 = 2,097,152 plus a convolution part of 3 × (4096 + 2 ×
    // 128) × 4 = 52,224. The 3 is the kernel minus 1.
    EXPECT_EQ(fixed_state_bytes(f), 36u * 2'149'376);
    // A kernel of 0 drops the convolution part and must not wrap at 0 - 1. A missing kernel does
    // the same.
    f.ssm_conv_kernel = 0;
    EXPECT_EQ(fixed_state_bytes(f), 36u * 4096 * 128 * 4);
    f.ssm_conv_kernel.reset();
    EXPECT_EQ(fixed_state_bytes(f), 36u * 4096 * 128 * 4);
    f.ssm_state_size.reset();
    EXPECT_EQ(fixed_state_bytes(f), 0u);
}

TEST(GgufEstimate, AbsurdFiguresSaturateInsteadOfWrapping) {
    GgufFacts f;
    f.block_count = 4'294'967'295u;
    f.head_count = 65'535;
    f.key_length = 65'535;
    f.sliding_window = 4'294'967'295u;
    f.full_attention_interval = 1;
    f.sliding_window_pattern = std::vector<bool>(4096, true);
    f.ssm_inner_size = 4'294'967'295u;
    f.ssm_state_size = 4'294'967'295u;
    EXPECT_EQ(kv_bytes_per_token(f), kMax);
    EXPECT_EQ(fixed_state_bytes(f), kMax);
    // The maximum holds through the last addition too, when the file size is already close to it.
    EXPECT_EQ(estimate_memory_bytes(f, kMax - 5), kMax);

    GgufFacts hybrid = f;
    // An interval of 2 brings in recurrent layers, which an interval of 1 leaves out, so their
    // product is tried as well.
    hybrid.full_attention_interval = 2;
    hybrid.ssm_conv_kernel = 4'294'967'295u;
    hybrid.ssm_group_count = 4'294'967'295u;
    EXPECT_EQ(fixed_state_bytes(hybrid), kMax);
}

TEST(GgufEstimate, FilesFromOtherWriters) {
    const GgufFacts tiny = read_gguf_header(sorvanel::test_support::tiny_model().string());
    // 2 KV heads × (64 / 4) per head, 2 layers, 2 bytes, keys and values.
    EXPECT_EQ(kv_head_widths(tiny), (KvWidths{32, 32}));
    EXPECT_EQ(kv_bytes_per_token(tiny), 2u * 64 * 2);
    // 256 bytes for each of the model's 2048 tokens, which is below the cap.
    EXPECT_EQ(
        estimate_memory_bytes(tiny, sorvanel::test_support::kTinyModelSize),
        sorvanel::test_support::kTinyModelSize + std::uint64_t{256} * 2048 + 320 * core::kMiB);

    const GgufFacts phi = read_gguf_header(sorvanel::test_support::foreign_gguf("phi-3").string());
    // 32 KV heads × (3072 / 32) per head, 32 layers, 2 bytes, keys and values.
    EXPECT_EQ(kv_head_widths(phi), (KvWidths{3072, 3072}));
    EXPECT_EQ(kv_bytes_per_token(phi), 32u * 6144 * 2);
    EXPECT_EQ(estimate_memory_bytes(phi, 726'019), 726'019 + 393'216u * 4096 + 320 * core::kMiB);
}

TEST(GgufEstimate, PresetsRoundTripThroughTheReader) {
    testing::ScratchDir dir;
    const std::string path = dir.file("r.gguf");
    testing::recurrent_preset().write_to(path);
    const GgufFacts f = read_gguf_header(path);
    // The same figures as with facts set by hand above, this time written to a file and read back.
    EXPECT_EQ(count_layer_kinds(f), (LayerKinds{12, 0, 36}));
    EXPECT_EQ(kv_bytes_per_token(f), 12u * 2048 * 2);
    EXPECT_EQ(fixed_state_bytes(f), 36u * 2'149'376);
}

}  // namespace
}  // namespace sorvanel::models::gguf
