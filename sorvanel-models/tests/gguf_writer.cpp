/*
 * Builds GGUF headers as a list of byte runs at absolute offsets, then renders them as a string or
 * a file. The entry methods raise the entry count and hand their encoded bytes to append, which
 * extends the last run or opens a new one after a hole. The 24-byte prefix is made only on output,
 * so both counts can still change after entries were added. Bytes land in call order, so the raw
 * value of an entry begun with entry_head must follow it directly. The presets chain these calls
 * into headers for several kinds of model.
 */
#include "gguf_writer.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace sorvanel::models::testing {
namespace {

// The width of T is the width in the file, so callers cast to the exact type first:
// le<std::uint32_t>(3) gives the bytes 03 00 00 00, while a 64-bit 3 would shift everything after
// it by four bytes.
template <class T>
std::string le(T v) {
    std::string out(sizeof v, '\0');
    std::memcpy(out.data(), &v, sizeof v);  // the test machines are little-endian
    return out;
}

// A 64-bit length and then the bytes, with no terminator: "tok0" takes 8 + 4 = 12 bytes.
std::string gguf_string(std::string_view s) { return le<std::uint64_t>(s.size()) + std::string(s); }

std::string head(std::string_view key, GgufType type) {
    return gguf_string(key) + le(static_cast<std::uint32_t>(type));
}

// Reports whatever errno holds at the call, so it only suits failures of system calls that set it.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

GgufWriter::GgufWriter(std::uint32_t version) : m_version(version) {}

// Overrides the count of added entries, so a header can claim more or fewer entries than it holds.
// A declared 0 is kept apart from "not declared" by the optional.
GgufWriter& GgufWriter::declare_entries(std::uint64_t count) {
    m_declared = count;
    return *this;
}

// Sets the number in the prefix only; no tensor descriptions are written for it.
GgufWriter& GgufWriter::tensor_count(std::uint64_t count) {
    m_tensors = count;
    return *this;
}

void GgufWriter::append(std::string_view data) {
    // A gap between the end of the last piece and m_size means a hole came in between. Ten bytes
    // at offset 24 end at 34; after hole(100) m_size is 134, so the next append opens a piece
    // there instead of closing the gap.
    if (m_pieces.empty() || m_pieces.back().offset + m_pieces.back().data.size() != m_size)
        m_pieces.push_back({m_size, {}});
    m_pieces.back().data.append(data);
    m_size += data.size();
}

// T fixes how many bytes le writes and type names the code a reader uses to size the value, so the
// two must agree in each line below.
#define SORVANEL_SCALAR(fn, T, type)                        \
    GgufWriter& GgufWriter::fn(std::string_view key, T v) { \
        count_entry();                                      \
        append(head(key, GgufType::type) + le(v));          \
        return *this;                                       \
    }
SORVANEL_SCALAR(u8, std::uint8_t, Uint8)
SORVANEL_SCALAR(i8, std::int8_t, Int8)
SORVANEL_SCALAR(u16, std::uint16_t, Uint16)
SORVANEL_SCALAR(i16, std::int16_t, Int16)
SORVANEL_SCALAR(u32, std::uint32_t, Uint32)
SORVANEL_SCALAR(i32, std::int32_t, Int32)
SORVANEL_SCALAR(f32, float, Float32)
SORVANEL_SCALAR(u64, std::uint64_t, Uint64)
SORVANEL_SCALAR(i64, std::int64_t, Int64)
SORVANEL_SCALAR(f64, double, Float64)
#undef SORVANEL_SCALAR

GgufWriter& GgufWriter::boolean(std::string_view key, bool v) {
    count_entry();
    append(head(key, GgufType::Bool) + le<std::uint8_t>(v ? 1 : 0));
    return *this;
}

GgufWriter& GgufWriter::str(std::string_view key, std::string_view v) {
    count_entry();
    append(head(key, GgufType::String) + gguf_string(v));
    return *this;
}

// An array holds its element type, a 64-bit count and then the bare elements. std::vector<bool>
// has no plain bytes to copy, so each flag is widened to one byte here.
GgufWriter& GgufWriter::bool_array(std::string_view key, const std::vector<bool>& v) {
    count_entry();
    std::string out = head(key, GgufType::Array) + le(static_cast<std::uint32_t>(GgufType::Bool)) +
                      le<std::uint64_t>(v.size());
    for (bool b : v) out.push_back(b ? 1 : 0);
    append(out);
    return *this;
}

GgufWriter& GgufWriter::str_array(std::string_view key, const std::vector<std::string>& v) {
    count_entry();
    std::string out = head(key, GgufType::Array) +
                      le(static_cast<std::uint32_t>(GgufType::String)) +
                      le<std::uint64_t>(v.size());
    // Each element carries its own length, so the elements differ in size and can only be found by
    // walking the array from its start.
    for (const auto& s : v) out += gguf_string(s);
    append(out);
    return *this;
}

GgufWriter& GgufWriter::u32_array(std::string_view key, const std::vector<std::uint32_t>& v) {
    count_entry();
    std::string out = head(key, GgufType::Array) +
                      le(static_cast<std::uint32_t>(GgufType::Uint32)) +
                      le<std::uint64_t>(v.size());
    for (auto n : v) out += le(n);
    append(out);
    return *this;
}

GgufWriter& GgufWriter::sparse_array(std::string_view key, GgufType element, std::uint64_t count) {
    std::uint64_t width = 0;
    // The element type is judged before count_entry, so a refused type leaves the writer
    // unchanged. String and Array have no fixed width to multiply by.
    switch (element) {
        case GgufType::Uint8:
        case GgufType::Int8:
        case GgufType::Bool:
            width = 1;
            break;
        case GgufType::Uint16:
        case GgufType::Int16:
            width = 2;
            break;
        case GgufType::Uint32:
        case GgufType::Int32:
        case GgufType::Float32:
            width = 4;
            break;
        case GgufType::Uint64:
        case GgufType::Int64:
        case GgufType::Float64:
            width = 8;
            break;
        default:
            throw std::invalid_argument("sparse arrays need a fixed-size element type");
    }
    count_entry();
    append(head(key, GgufType::Array) + le(static_cast<std::uint32_t>(element)) + le(count));
    // 2000 Float32 elements make a hole of 2000 * 4 = 8000 bytes; only the key, the types and the
    // count are stored.
    return hole(count * width);
}

// Counts the entry here because the raw writers count nothing. The type code is a plain integer,
// so codes outside GgufType can be written too.
GgufWriter& GgufWriter::entry_head(std::string_view key, std::uint32_t type_code) {
    count_entry();
    append(gguf_string(key) + le(type_code));
    return *this;
}

GgufWriter& GgufWriter::raw(std::string_view bytes) {
    append(bytes);
    return *this;
}

GgufWriter& GgufWriter::raw_u32(std::uint32_t v) { return raw(le(v)); }
GgufWriter& GgufWriter::raw_u64(std::uint64_t v) { return raw(le(v)); }
GgufWriter& GgufWriter::raw_string(std::string_view s) { return raw(gguf_string(s)); }

// Only the end moves; the gap is noticed by the next append, or by the output methods if nothing
// follows.
GgufWriter& GgufWriter::hole(std::uint64_t n) {
    m_size += n;
    return *this;
}

GgufWriter& GgufWriter::pad_to(std::uint64_t offset) {
    // Offsets count from the start of the file, prefix included. Without this check the unsigned
    // subtraction below would wrap into a huge hole.
    if (offset < m_size) throw std::invalid_argument("pad_to would move the end backwards");
    return hole(offset - m_size);
}

std::string GgufWriter::bytes() const {
    // 4 + 4 + 8 + 8 = 24 bytes, the value m_size starts from. The two must change together, or the
    // first piece would overlap the prefix or leave a gap after it.
    std::string out = "GGUF" + le(m_version) + le(m_tensors) + le(m_declared.value_or(m_added));
    // m_size is never below 24, so this only grows the string, and the added zeros stand for the
    // holes.
    out.resize(static_cast<std::size_t>(m_size), '\0');
    for (const auto& piece : m_pieces)
        std::memcpy(out.data() + piece.offset, piece.data.data(), piece.data.size());
    return out;
}

void GgufWriter::write_to(const std::string& path, std::optional<std::uint64_t> cut) const {
    // A cut beyond the header is clamped, so it never lengthens the file; a cut of 0 leaves an
    // empty one.
    const std::uint64_t end = cut ? std::min(*cut, m_size) : m_size;
    // O_TRUNC matters for the holes: bytes of an older file at this path would otherwise show
    // through them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + path);
    // Skips data that starts at or past the end and shortens data that crosses it: with end 30, a
    // 10-byte piece at offset 24 is written as 6 bytes.
    const auto put = [&](std::uint64_t offset, std::string_view data) {
        if (offset >= end) return;
        data = data.substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), end - offset)));
        if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(data.size())) {
            ::close(fd);
            fail("write " + path);
        }
    };
    put(0, "GGUF" + le(m_version) + le(m_tensors) + le(m_declared.value_or(m_added)));
    for (const auto& piece : m_pieces) put(piece.offset, piece.data);
    // Whatever lies between and after the written pieces stays a hole.
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
        ::close(fd);
        fail("truncate " + path);
    }
    ::close(fd);
}

namespace {

std::vector<std::string> token_list(std::size_t n) {
    std::vector<std::string> tokens;
    tokens.reserve(n);
    for (std::size_t i = 0; i < n; ++i) tokens.push_back("tok" + std::to_string(i));
    return tokens;
}

// Makes 21 entries, or 22 with the template, which comes last. The vocabulary size, the token list
// and both sparse arrays must all keep the same length of 2000. The key length of 128 is 4096 /
// 32.
GgufWriter llama_base(bool with_template) {
    GgufWriter w;
    w.str("general.architecture", "llama")
        .str("general.name", "Test Llama 8B")
        .str("general.size_label", "8B")
        .str("general.license", "llama3")
        .str("general.organization", "Sorvanel Tests")
        .u32("general.file_type", 15)
        .str_array("general.languages", {"en", "de"})
        .u32("llama.block_count", 32)
        .u32("llama.context_length", 4096)
        .u32("llama.embedding_length", 4096)
        .u32("llama.attention.head_count", 32)
        .u32("llama.attention.head_count_kv", 8)
        .u32("llama.attention.key_length", 128)
        .u32("llama.vocab_size", 2000)
        .f32("general.sampling.temp", 0.6f)
        .f32("general.sampling.top_p", 0.9f)
        .u32("general.sampling.top_k", 40)
        .str("tokenizer.ggml.model", "gpt2")
        .str_array("tokenizer.ggml.tokens", token_list(2000))
        .sparse_array("tokenizer.ggml.scores", GgufType::Float32, 2000)
        .sparse_array("tokenizer.ggml.token_type", GgufType::Int32, 2000);
    if (with_template)
        w.str("tokenizer.chat_template",
              "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% "
              "endfor %}");
    return w;
}

}  // namespace

GgufWriter llama_chat_preset() { return llama_base(true); }

GgufWriter no_chat_template_preset() { return llama_base(false); }

GgufWriter split_part_preset() {
    GgufWriter w = llama_base(true);
    // Three more entries after the template, in two integer widths. The tensor count of 291 is
    // only metadata here; the one in the prefix stays 0.
    w.u16("split.no", 0).u16("split.count", 3).i32("split.tensors.count", 291);
    return w;
}

// Has no tokenizer, context length or chat template, unlike the llama headers.
GgufWriter vision_projector_preset() {
    GgufWriter w;
    w.str("general.architecture", "clip")
        .str("general.type", "mmproj")
        .str("general.name", "Test Vision Projector")
        .u32("general.file_type", 1)
        .boolean("clip.has_vision_encoder", true)
        .u32("clip.vision.block_count", 27)
        .u32("clip.vision.embedding_length", 1152);
    return w;
}

GgufWriter embedding_model_preset() {
    GgufWriter w;
    w.str("general.architecture", "nomic-bert")
        .str("general.name", "Test Embed")
        .u32("general.file_type", 1)
        .u32("nomic-bert.block_count", 12)
        .u32("nomic-bert.context_length", 2048)
        .u32("nomic-bert.embedding_length", 768)
        .u32("nomic-bert.attention.head_count", 12)
        .u32("nomic-bert.pooling_type", 1)
        .str("tokenizer.ggml.model", "bert")
        .str_array("tokenizer.ggml.tokens", token_list(300));
    return w;
}

GgufWriter sliding_window_preset() {
    std::vector<bool> pattern;
    pattern.reserve(12);
    // False at layers 5 and 11 and true at the other ten. The length of 12 has to match
    // gemma3.block_count below.
    for (int i = 0; i < 12; ++i) pattern.push_back(i % 6 != 5);
    GgufWriter w;
    w.str("general.architecture", "gemma3")
        .str("general.name", "Test Sliding")
        .u32("general.file_type", 7)
        .u32("gemma3.block_count", 12)
        .u32("gemma3.context_length", 32768)
        .u32("gemma3.embedding_length", 2048)
        .u32("gemma3.attention.head_count", 8)
        .u32("gemma3.attention.head_count_kv", 4)
        .u32("gemma3.attention.key_length", 256)
        .u32("gemma3.attention.value_length", 256)
        .u32("gemma3.attention.sliding_window", 1024)
        .bool_array("gemma3.attention.sliding_window_pattern", pattern)
        .str("tokenizer.chat_template", "<start_of_turn>{{ m.content }}<end_of_turn>");
    return w;
}

// An interval of 4 over 48 blocks gives 12 full attention layers and leaves 36 recurrent ones.
GgufWriter recurrent_preset() {
    GgufWriter w;
    w.str("general.architecture", "granitehybrid")
        .str("general.name", "Test Hybrid")
        .u32("general.file_type", 15)
        .u32("granitehybrid.block_count", 48)
        .u32("granitehybrid.full_attention_interval", 4)
        .u32("granitehybrid.context_length", 131072)
        .u32("granitehybrid.embedding_length", 4096)
        .u32("granitehybrid.attention.head_count", 32)
        .u32("granitehybrid.attention.head_count_kv", 8)
        .u32("granitehybrid.attention.key_length", 128)
        .u32("granitehybrid.ssm.inner_size", 4096)
        .u32("granitehybrid.ssm.state_size", 128)
        .u32("granitehybrid.ssm.group_count", 1)
        .u32("granitehybrid.ssm.conv_kernel", 4)
        .str("tokenizer.chat_template", "{% if enable_thinking %}<think>{% endif %}");
    return w;
}

std::vector<NamedPreset> all_presets() {
    return {
        {"llama_chat", llama_chat_preset()},
        {"vision_projector", vision_projector_preset()},
        {"embedding_model", embedding_model_preset()},
        {"split_part", split_part_preset()},
        {"no_chat_template", no_chat_template_preset()},
        {"sliding_window", sliding_window_preset()},
        {"recurrent", recurrent_preset()},
    };
}

}  // namespace sorvanel::models::testing
