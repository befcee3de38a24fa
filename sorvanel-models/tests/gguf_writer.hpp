#pragma once

// Builds GGUF headers for tests, the fuzz corpus and the benchmark: typed
// key/value entries, raw bytes for malformed headers, and holes that become
// sparse regions of the written file, so a header can reach past 32 MiB or a
// file can be gigabytes long without writing those bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::models::testing {

enum class GgufType : std::uint32_t {
    Uint8 = 0,
    Int8 = 1,
    Uint16 = 2,
    Int16 = 3,
    Uint32 = 4,
    Int32 = 5,
    Float32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    Uint64 = 10,
    Int64 = 11,
    Float64 = 12,
};

class GgufWriter {
public:
    explicit GgufWriter(std::uint32_t version = 3);

    // The entry count written in the header; by default the number of entries
    // added.
    GgufWriter& declare_entries(std::uint64_t count);
    GgufWriter& tensor_count(std::uint64_t count);

    GgufWriter& u8(std::string_view key, std::uint8_t v);
    GgufWriter& i8(std::string_view key, std::int8_t v);
    GgufWriter& u16(std::string_view key, std::uint16_t v);
    GgufWriter& i16(std::string_view key, std::int16_t v);
    GgufWriter& u32(std::string_view key, std::uint32_t v);
    GgufWriter& i32(std::string_view key, std::int32_t v);
    GgufWriter& f32(std::string_view key, float v);
    GgufWriter& boolean(std::string_view key, bool v);
    GgufWriter& str(std::string_view key, std::string_view v);
    GgufWriter& u64(std::string_view key, std::uint64_t v);
    GgufWriter& i64(std::string_view key, std::int64_t v);
    GgufWriter& f64(std::string_view key, double v);
    GgufWriter& bool_array(std::string_view key, const std::vector<bool>& v);
    GgufWriter& str_array(std::string_view key, const std::vector<std::string>& v);
    GgufWriter& u32_array(std::string_view key, const std::vector<std::uint32_t>& v);
    // An array entry whose element bytes are left as a hole: `count` elements of
    // a fixed-size type read as zeros without being written.
    GgufWriter& sparse_array(std::string_view key, GgufType element, std::uint64_t count);

    // Starts an entry by hand: key and type code, nothing else. The value
    // follows through the raw writers below.
    GgufWriter& entry_head(std::string_view key, std::uint32_t type_code);
    GgufWriter& raw(std::string_view bytes);
    GgufWriter& raw_u32(std::uint32_t v);
    GgufWriter& raw_u64(std::uint64_t v);
    GgufWriter& raw_string(std::string_view s);  // length + bytes
    // `n` zero bytes that are not written (a sparse region of the file).
    GgufWriter& hole(std::uint64_t n);
    // Moves the end of the header to `offset` with a hole (offset must not be
    // behind the current end).
    GgufWriter& pad_to(std::uint64_t offset);

    std::uint64_t size() const { return m_size; }
    // Every byte, holes as zeros; only for headers that fit in memory.
    std::string bytes() const;
    // Writes the file, holes made with ftruncate/lseek so they take no space;
    // with `cut`, only the first `cut` bytes.
    void write_to(const std::string& path, std::optional<std::uint64_t> cut = std::nullopt) const;

private:
    struct Piece {
        std::uint64_t offset;
        std::string data;
    };
    void append(std::string_view data);
    void count_entry() { ++m_added; }

    std::uint32_t m_version;
    std::uint64_t m_tensors = 0;
    std::optional<std::uint64_t> m_declared;
    std::uint64_t m_added = 0;
    std::vector<Piece> m_pieces;  // body after the fixed prefix
    std::uint64_t m_size = 24;    // magic, version, tensor count, entry count
};

// Headers shaped like the model files users bring.
GgufWriter llama_chat_preset();        // 32 blocks, 32 heads, 8 KV heads, template
GgufWriter vision_projector_preset();  // "clip", general.type "mmproj"
GgufWriter embedding_model_preset();   // "nomic-bert" with a pooling type
GgufWriter split_part_preset();        // split.count 3
GgufWriter no_chat_template_preset();  // llama without a template
GgufWriter sliding_window_preset();    // 5 of 6 layers sliding, window 1,024
GgufWriter recurrent_preset();         // every 4th layer full, the rest recurrent

struct NamedPreset {
    std::string name;
    GgufWriter writer;
};
std::vector<NamedPreset> all_presets();

}  // namespace sorvanel::models::testing
