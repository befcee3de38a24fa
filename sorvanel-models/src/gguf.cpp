#include "sorvanel/models/gguf.hpp"

// The header is read front to back through one fixed buffer. Every length and
// count the file declares is checked against its limit before it is used, and
// a string is checked against the bytes the file still holds before its
// memory is taken, so a hostile header can neither make us allocate more than
// the file really contains nor walk off the end of anything. Values nobody
// needs (tokenizer vocabularies, long arrays) are passed over by moving the
// file position, never read into memory. The position check before each
// entry bounds the whole read: no entry starts beyond 32 MiB.

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little,
              "the GGUF reader decodes little-endian fields in place");

namespace sorvanel::models::gguf {
namespace {

using core::CoreError;

constexpr std::array<unsigned char, 4> kMagic = {'G', 'G', 'U', 'F'};
constexpr std::string_view kTokenizerPrefix = "tokenizer.ggml.";

enum class ValueType : std::uint32_t {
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
constexpr std::uint32_t kLastValueType = 12;

// Bytes of one value of a fixed-size type; 0 for strings and arrays.
std::uint64_t fixed_size_of(ValueType type) {
    switch (type) {
        case ValueType::Uint8:
        case ValueType::Int8:
        case ValueType::Bool:
            return 1;
        case ValueType::Uint16:
        case ValueType::Int16:
            return 2;
        case ValueType::Uint32:
        case ValueType::Int32:
        case ValueType::Float32:
            return 4;
        case ValueType::Uint64:
        case ValueType::Int64:
        case ValueType::Float64:
            return 8;
        case ValueType::String:
        case ValueType::Array:
            return 0;
    }
    return 0;
}

// A value that was passed over or cannot be held as an unsigned number.
struct NotRepresentable {
    bool operator==(const NotRepresentable&) const = default;
};

using GgufValue = std::variant<std::uint64_t, double, std::string, std::vector<bool>,
                               std::vector<std::string>, NotRepresentable>;
// An ordered map: a hash table keyed by outside text could be flooded with
// colliding keys.
using Metadata = std::map<std::string, GgufValue, std::less<>>;

CoreError truncated_header() { return CoreError::invalid_input("truncated GGUF header"); }
CoreError truncated_string() { return CoreError::invalid_input("truncated GGUF string"); }
CoreError truncated_value() { return CoreError::invalid_input("truncated GGUF value"); }

// A forward-only view of the file through one buffer. `position()` is where
// the next byte comes from, counted from the start of the file.
class HeaderStream {
public:
    HeaderStream(int fd, std::optional<std::uint64_t> file_size)
        : m_fd(fd), m_file_size(file_size), m_buffer(read_buffer_size) {}

    std::uint64_t position() const { return m_file_offset - buffered(); }

    // Bytes between the position and the end of the file, when the file's size
    // is known (a regular file). A position beyond the end leaves none.
    std::optional<std::uint64_t> remaining() const {
        if (!m_file_size) return std::nullopt;
        const std::uint64_t at = position();
        return *m_file_size > at ? *m_file_size - at : 0;
    }

    // Copies exactly `n` bytes, or reports that fewer were there. The end of the
    // file and a failed read are not told apart: both are a short read.
    bool read_exact(void* out, std::size_t n) {
        if (n <= buffered()) {  // the common case: a small field inside the buffer
            std::memcpy(out, m_buffer.data() + m_begin, n);
            m_begin += n;
            return true;
        }
        auto* dest = static_cast<unsigned char*>(out);
        while (n > 0) {
            if (buffered() == 0 && !fill()) return false;
            const std::size_t take = std::min(n, buffered());
            std::memcpy(dest, m_buffer.data() + m_begin, take);
            m_begin += take;
            dest += take;
            n -= take;
        }
        return true;
    }

    // Moves forward by `n` bytes: inside the buffer when they are buffered, else
    // by moving the file position. Moving past the end is allowed; the next
    // read then comes up short.
    void skip(std::uint64_t n) {
        if (n <= buffered()) {
            m_begin += static_cast<std::size_t>(n);
            return;
        }
        const std::uint64_t beyond = n - buffered();
        m_begin = m_end = 0;
        if (beyond > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            throw core::error_from_io(EOVERFLOW);
        const off_t moved = ::lseek(m_fd, static_cast<off_t>(beyond), SEEK_CUR);
        if (moved < 0) throw core::error_from_io(errno);
        m_file_offset = static_cast<std::uint64_t>(moved);
    }

private:
    std::size_t buffered() const { return m_end - m_begin; }

    bool fill() {
        m_begin = m_end = 0;
        for (;;) {
            const ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            m_end = static_cast<std::size_t>(got);
            m_file_offset += static_cast<std::uint64_t>(got);
            return true;
        }
    }

    int m_fd;
    std::optional<std::uint64_t> m_file_size;
    std::vector<unsigned char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::uint64_t m_file_offset = 0;  // where the descriptor stands
};

// Fields of four or eight bytes (versions, counts, lengths, types, wide
// values) come up short as a truncated header; one- and two-byte values as a
// truncated value.
template <class T>
T read_field(HeaderStream& in) {
    T value;
    if (!in.read_exact(&value, sizeof value)) {
        if constexpr (sizeof(T) >= 4)
            throw truncated_header();
        else
            throw truncated_value();
    }
    return value;
}

std::uint64_t read_string_length(HeaderStream& in) {
    const auto length = read_field<std::uint64_t>(in);
    if (length > max_string_length)
        throw CoreError::invalid_input("GGUF metadata string is implausibly long");
    return length;
}

std::string read_string(HeaderStream& in) {
    const std::uint64_t length = read_string_length(in);
    // A length the file cannot hold is refused before its memory is taken.
    if (const auto left = in.remaining(); left && length > *left) throw truncated_string();
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (!in.read_exact(bytes.data(), bytes.size())) throw truncated_string();
    if (core::text::is_valid_utf8(bytes)) return bytes;
    return core::text::from_utf8_lossy(bytes);
}

ValueType checked_value_type(std::uint32_t code) {
    if (code > kLastValueType)
        throw CoreError::unsupported("GGUF value type " + std::to_string(code) +
                                     " is not supported");
    return static_cast<ValueType>(code);
}

std::uint64_t read_array_length(HeaderStream& in) {
    const auto count = read_field<std::uint64_t>(in);
    if (count > max_array_length)
        throw CoreError::invalid_input("GGUF metadata array is implausibly long");
    return count;
}

void skip_array_elements(HeaderStream& in, std::uint32_t element_code, std::uint64_t count) {
    if (element_code == static_cast<std::uint32_t>(ValueType::Array) ||
        element_code > kLastValueType)
        throw CoreError::unsupported("GGUF array of type " + std::to_string(element_code) +
                                     " is not supported");
    const auto element = static_cast<ValueType>(element_code);
    if (element == ValueType::String) {
        for (std::uint64_t i = 0; i < count; ++i) in.skip(read_string_length(in));
        return;
    }
    // count is at most 2^20 and an element at most 8 bytes: no overflow.
    in.skip(count * fixed_size_of(element));
}

void skip_value(HeaderStream& in, std::uint32_t code) {
    const ValueType type = checked_value_type(code);
    switch (type) {
        case ValueType::String:
            in.skip(read_string_length(in));
            return;
        case ValueType::Array: {
            const auto element_code = read_field<std::uint32_t>(in);
            const std::uint64_t count = read_array_length(in);
            skip_array_elements(in, element_code, count);
            return;
        }
        default:
            in.skip(fixed_size_of(type));
            return;
    }
}

template <class Signed>
GgufValue unsigned_unless_negative(Signed value) {
    if (value < 0) return NotRepresentable{};
    return static_cast<std::uint64_t>(value);
}

GgufValue read_array(HeaderStream& in) {
    const auto element_code = read_field<std::uint32_t>(in);
    const std::uint64_t count = read_array_length(in);
    if (element_code == static_cast<std::uint32_t>(ValueType::Bool) &&
        count <= max_kept_bool_list) {
        std::vector<bool> flags;
        flags.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i)
            flags.push_back(read_field<std::uint8_t>(in) != 0);
        return flags;
    }
    if (element_code == static_cast<std::uint32_t>(ValueType::String) &&
        count <= max_kept_text_list) {
        std::vector<std::string> texts;
        texts.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) texts.push_back(read_string(in));
        return texts;
    }
    skip_array_elements(in, element_code, count);
    return NotRepresentable{};
}

GgufValue read_value(HeaderStream& in, std::uint32_t code) {
    switch (checked_value_type(code)) {
        case ValueType::Uint8:
            return std::uint64_t{read_field<std::uint8_t>(in)};
        // Negative small integers are refused like negative wide ones, so a
        // count of -1 can never read as 255 or 65,535.
        case ValueType::Int8:
            return unsigned_unless_negative(read_field<std::int8_t>(in));
        case ValueType::Uint16:
            return std::uint64_t{read_field<std::uint16_t>(in)};
        case ValueType::Int16:
            return unsigned_unless_negative(read_field<std::int16_t>(in));
        case ValueType::Uint32:
            return std::uint64_t{read_field<std::uint32_t>(in)};
        case ValueType::Int32:
            return unsigned_unless_negative(read_field<std::int32_t>(in));
        case ValueType::Float32:
            return static_cast<double>(read_field<float>(in));
        case ValueType::Bool:
            return std::uint64_t{read_field<std::uint8_t>(in)};
        case ValueType::String:
            return read_string(in);
        case ValueType::Array:
            return read_array(in);
        case ValueType::Uint64:
            return read_field<std::uint64_t>(in);
        case ValueType::Int64:
            return unsigned_unless_negative(read_field<std::int64_t>(in));
        case ValueType::Float64:
            return read_field<double>(in);
    }
    return NotRepresentable{};
}

Metadata read_metadata(HeaderStream& in, const std::string& path) {
    std::array<unsigned char, 4> magic{};
    if (!in.read_exact(magic.data(), magic.size()))
        throw CoreError::invalid_input("file is too small to be GGUF");
    if (magic != kMagic) throw CoreError::invalid_input(path + " is not a GGUF model file");

    const auto version = read_field<std::uint32_t>(in);
    if (version != 2 && version != 3)
        throw CoreError::unsupported("GGUF version " + std::to_string(version) +
                                     " is not supported");

    (void)read_field<std::uint64_t>(in);  // tensor count: the tensors are not read
    const auto entries = read_field<std::uint64_t>(in);
    if (entries > max_metadata_entries)
        throw CoreError::invalid_input("GGUF header declares " + std::to_string(entries) +
                                       " metadata entries");

    Metadata metadata;
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (in.position() > max_header_position)
            throw CoreError::invalid_input("GGUF metadata header is implausibly large");
        std::string key = read_string(in);
        const auto type = read_field<std::uint32_t>(in);
        if (key.starts_with(kTokenizerPrefix)) {
            // Vocabularies, scores and merges can be megabytes; nothing needs them.
            skip_value(in, type);
            metadata.insert_or_assign(std::move(key), NotRepresentable{});
        } else {
            GgufValue value = read_value(in, type);
            metadata.insert_or_assign(std::move(key), std::move(value));
        }
    }
    return metadata;
}

// Typed look-ups over the metadata map, each absent when the value is not of
// the kind asked for.
class FactSource {
public:
    explicit FactSource(const Metadata& metadata) : m_metadata(metadata) {}

    const GgufValue* find(const std::string& key) const {
        const auto it = m_metadata.find(key);
        return it == m_metadata.end() ? nullptr : &it->second;
    }

    std::optional<std::string> text(const std::string& key) const {
        const GgufValue* value = find(key);
        if (!value) return std::nullopt;
        if (const auto* s = std::get_if<std::string>(value)) return *s;
        return std::nullopt;
    }

    std::optional<std::uint32_t> u32(const std::string& key) const {
        const GgufValue* value = find(key);
        if (!value) return std::nullopt;
        const auto* n = std::get_if<std::uint64_t>(value);
        if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(*n);
    }

    std::optional<float> f32(const std::string& key) const {
        const GgufValue* value = find(key);
        if (!value) return std::nullopt;
        if (const auto* n = std::get_if<std::uint64_t>(value)) return static_cast<float>(*n);
        const auto* d = std::get_if<double>(value);
        if (!d) return std::nullopt;
        // Infinite values are not kept, and neither is a double that becomes
        // one when narrowed; one just past the largest float rounds to it.
        const float narrowed = static_cast<float>(*d);
        if (!std::isfinite(narrowed)) return std::nullopt;
        return narrowed;
    }

private:
    const Metadata& m_metadata;
};

GgufFacts derive_facts(const Metadata& metadata) {
    const FactSource src(metadata);
    GgufFacts facts;
    facts.architecture = src.text("general.architecture").value_or("");
    const std::string arch = facts.architecture + ".";
    const auto arch_key = [&arch](std::string_view suffix) { return arch + std::string(suffix); };

    if (const GgufValue* pattern = src.find(arch_key("attention.sliding_window_pattern")))
        if (const auto* flags = std::get_if<std::vector<bool>>(pattern))
            facts.sliding_window_pattern = *flags;
    if (const GgufValue* languages = src.find("general.languages")) {
        if (const auto* list = std::get_if<std::vector<std::string>>(languages))
            facts.languages = *list;
        else if (const auto* one = std::get_if<std::string>(languages))
            facts.languages = {*one};
    }

    facts.block_count = src.u32(arch_key("block_count"));
    facts.head_count = src.u32(arch_key("attention.head_count"));
    facts.head_count_kv = src.u32(arch_key("attention.head_count_kv"));
    facts.embedding_length = src.u32(arch_key("embedding_length"));
    facts.key_length = src.u32(arch_key("attention.key_length"));
    facts.value_length = src.u32(arch_key("attention.value_length"));
    facts.context_length = src.u32(arch_key("context_length"));
    facts.vocab_size = src.u32(arch_key("vocab_size"));
    facts.full_attention_interval = src.u32(arch_key("full_attention_interval"));
    facts.nextn_predict_layers = src.u32(arch_key("nextn_predict_layers"));
    facts.sliding_window = src.u32(arch_key("attention.sliding_window"));
    facts.key_length_swa = src.u32(arch_key("attention.key_length_swa"));
    facts.value_length_swa = src.u32(arch_key("attention.value_length_swa"));
    facts.shared_kv_layers = src.u32(arch_key("attention.shared_kv_layers"));
    facts.ssm_inner_size = src.u32(arch_key("ssm.inner_size"));
    facts.ssm_state_size = src.u32(arch_key("ssm.state_size"));
    facts.ssm_conv_kernel = src.u32(arch_key("ssm.conv_kernel"));
    facts.ssm_group_count = src.u32(arch_key("ssm.group_count"));
    facts.name = src.text("general.name");
    facts.size_label = src.text("general.size_label");
    facts.license = src.text("general.license");
    facts.organization = src.text("general.organization");
    facts.model_type = src.text("general.type");
    facts.file_type = src.u32("general.file_type");
    facts.chat_template = src.text("tokenizer.chat_template");
    facts.sampling_temp = src.f32("general.sampling.temp");
    facts.sampling_top_p = src.f32("general.sampling.top_p");
    facts.sampling_top_k = src.u32("general.sampling.top_k");
    facts.split_count = src.u32("split.count");
    facts.pooling_type = src.u32(arch_key("pooling_type"));
    return facts;
}

platform::Fd open_header(const std::string& path, std::optional<std::uint64_t>& file_size) {
    // A NUL inside the text would name another, shorter path.
    if (path.find('\0') != std::string::npos)
        throw core::CoreError::invalid_input("the path must not contain a NUL character");
    // Non-blocking, so that a FIFO or a terminal given as the path reads as an
    // empty file instead of waiting for a writer; regular files are unaffected.
    platform::Fd file = platform::open_fd(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!file.valid()) throw core::io_error_with_context("cannot open " + path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode))
        file_size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

constexpr std::string_view kTokensKey = "tokenizer.ggml.tokens";
constexpr std::string_view kTokenTypesKey = "tokenizer.ggml.token_type";
constexpr std::int64_t kControlToken = 3;
constexpr std::int64_t kUserDefinedToken = 4;

// The token texts, each read like any header string; the bytes held are
// bounded apart from the entry count.
std::vector<std::string> read_token_texts(HeaderStream& in, std::uint64_t count) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(count));
    std::uint64_t held = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        texts.push_back(read_string(in));
        held += texts.back().size() + sizeof(std::string);
        if (held > max_vocabulary_bytes)
            throw CoreError::invalid_input("GGUF vocabulary is implausibly large");
    }
    return texts;
}

std::vector<std::int64_t> read_token_types(HeaderStream& in, ValueType element,
                                           std::uint64_t count) {
    std::vector<std::int64_t> types;
    types.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        switch (element) {
            case ValueType::Int32:
                types.push_back(read_field<std::int32_t>(in));
                break;
            case ValueType::Uint32:
                types.push_back(read_field<std::uint32_t>(in));
                break;
            default:
                types.push_back(read_field<std::uint8_t>(in));
                break;
        }
    }
    return types;
}

}  // namespace

GgufFacts read_gguf_header(const std::string& path) {
    std::optional<std::uint64_t> file_size;
    const platform::Fd file = open_header(path, file_size);
    HeaderStream in(file.get(), file_size);
    return derive_facts(read_metadata(in, path));
}

std::vector<std::string> read_special_token_texts(const std::string& path) {
    std::optional<std::uint64_t> file_size;
    const platform::Fd file = open_header(path, file_size);
    HeaderStream in(file.get(), file_size);

    std::array<unsigned char, 4> magic{};
    if (!in.read_exact(magic.data(), magic.size()) || magic != kMagic)
        throw CoreError::invalid_input(path + " is not a GGUF model file");
    const auto version = read_field<std::uint32_t>(in);
    if (version != 2 && version != 3)
        throw CoreError::unsupported("GGUF version " + std::to_string(version) +
                                     " is not supported");
    (void)read_field<std::uint64_t>(in);
    const auto entries = read_field<std::uint64_t>(in);
    if (entries > max_metadata_entries)
        throw CoreError::invalid_input("GGUF header declares " + std::to_string(entries) +
                                       " metadata entries");

    std::optional<std::vector<std::string>> texts;
    std::optional<std::vector<std::int64_t>> types;
    for (std::uint64_t i = 0; i < entries && !(texts && types); ++i) {
        if (in.position() > max_header_position)
            throw CoreError::invalid_input("GGUF metadata header is implausibly large");
        const std::string key = read_string(in);
        const auto type = read_field<std::uint32_t>(in);
        if (type == static_cast<std::uint32_t>(ValueType::Array) &&
            (key == kTokensKey || key == kTokenTypesKey)) {
            const auto element = checked_value_type(read_field<std::uint32_t>(in));
            const std::uint64_t count = read_array_length(in);
            if (key == kTokensKey && element == ValueType::String) {
                texts = read_token_texts(in, count);
                continue;
            }
            if (key == kTokenTypesKey &&
                (element == ValueType::Int32 || element == ValueType::Uint32 ||
                 element == ValueType::Int8 || element == ValueType::Uint8)) {
                types = read_token_types(in, element, count);
                continue;
            }
            skip_array_elements(in, static_cast<std::uint32_t>(element), count);
            continue;
        }
        skip_value(in, type);
    }
    std::vector<std::string> special;
    if (!texts || !types || texts->size() != types->size()) return special;
    for (std::size_t i = 0; i < texts->size(); ++i) {
        if ((*types)[i] == kControlToken || (*types)[i] == kUserDefinedToken)
            special.push_back(std::move((*texts)[i]));
    }
    return special;
}

}  // namespace sorvanel::models::gguf
