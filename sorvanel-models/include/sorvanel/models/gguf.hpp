#pragma once

// The GGUF header reader. A model file starts with typed key/value metadata;
// this reads that section only, under fixed limits, and keeps the facts the
// rest of the program needs. Every file a user imports or a link points at
// passes through here first, so nothing in the file can make it crash, hang,
// read out of bounds or allocate without bound.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::models::gguf {

// Limits on what a header may declare. They bound both the memory a header
// can make us hold and the time spent reading it.
inline constexpr std::uint64_t max_metadata_entries = 100'000;
inline constexpr std::uint64_t max_header_position = 33'554'432;  // 32 MiB
inline constexpr std::uint64_t max_string_length = 1'048'576;
inline constexpr std::uint64_t max_array_length = 1'048'576;
inline constexpr std::uint64_t max_kept_bool_list = 4'096;
inline constexpr std::uint64_t max_kept_text_list = 256;
inline constexpr std::size_t read_buffer_size = 65'536;

// What a GGUF header says about its model. Optional members are absent when
// the key is missing or its value is not of the kind the member needs (a
// negative number, a text where a count belongs, a number above 32 bits).
struct GgufFacts {
    std::string architecture;  // "general.architecture"; empty when absent
    std::vector<bool> sliding_window_pattern;
    std::vector<std::string> languages;
    std::optional<std::uint32_t> block_count;
    std::optional<std::uint32_t> head_count;
    std::optional<std::uint32_t> head_count_kv;
    std::optional<std::uint32_t> embedding_length;
    std::optional<std::uint32_t> key_length;
    std::optional<std::uint32_t> value_length;
    std::optional<std::uint32_t> context_length;
    std::optional<std::uint32_t> vocab_size;
    std::optional<std::uint32_t> full_attention_interval;
    std::optional<std::uint32_t> nextn_predict_layers;
    std::optional<std::uint32_t> sliding_window;
    std::optional<std::uint32_t> key_length_swa;
    std::optional<std::uint32_t> value_length_swa;
    std::optional<std::uint32_t> shared_kv_layers;
    std::optional<std::uint32_t> ssm_inner_size;
    std::optional<std::uint32_t> ssm_state_size;
    std::optional<std::uint32_t> ssm_conv_kernel;
    std::optional<std::uint32_t> ssm_group_count;
    std::optional<std::string> name;
    std::optional<std::string> size_label;
    std::optional<std::string> license;
    std::optional<std::string> organization;
    std::optional<std::string> model_type;  // "general.type"
    std::optional<std::uint32_t> file_type;
    std::optional<std::string> chat_template;
    std::optional<float> sampling_temp;
    std::optional<float> sampling_top_p;
    std::optional<std::uint32_t> sampling_top_k;
    std::optional<std::uint32_t> split_count;
    std::optional<std::uint32_t> pooling_type;

    bool operator==(const GgufFacts&) const = default;
};

// Reads the metadata section of the file at `path` and closes it again.
// Throws CoreError: Io when the file cannot be opened or a skip cannot move
// the file position, InvalidInput for a malformed or implausible header,
// Unsupported for a version or value type this reader does not know.
// Stateless; safe on any thread.
GgufFacts read_gguf_header(const std::string& path);

// The vocabulary's special texts: every "tokenizer.ggml.tokens" entry whose
// "tokenizer.ggml.token_type" is control (3) or user-defined (4), in
// vocabulary order. Empty when the file has no such vocabulary or its two
// lists differ in length. Read under the same limits as the header, plus
// `max_vocabulary_bytes` for the texts held at once. Throws as
// `read_gguf_header` does.
inline constexpr std::uint64_t max_vocabulary_bytes = 67'108'864;  // 64 MiB
std::vector<std::string> read_special_token_texts(const std::string& path);

}  // namespace sorvanel::models::gguf
