#pragma once

// JSON for every record we send or write, and a strict reader for everything
// we read. Writing keeps key order (ordered_json); single-precision values go
// through `f32` so they print in their shortest float form. The strict reader
// refuses what a lenient parser accepts: a repeated key, a byte-order mark,
// text after the value (after a NUL byte too), an empty text, deep nesting.
// Its messages use the familiar wording ("missing field `x`", "invalid type:
// …", " at line L column C").

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core::json {

using Json = nlohmann::ordered_json;

// A float written in its shortest form (0.95, 1.0); non-finite values → null.
Json f32(float value);
// Optional helpers: absent → null.
Json f32(std::optional<float> value);
template <class T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::string dump_compact(const Json& value);
// Two-space indent, no final line feed.
std::string dump_pretty(const Json& value);

// A failed read: the one error type of reading. Parsing, typed reading and
// the conversions below throw nothing else, so a reader catches only this.
class JsonError : public std::runtime_error {
public:
    explicit JsonError(const std::string& message) : std::runtime_error(message) {}
};

// Arrays and objects nested deeper than this are refused ("recursion limit
// exceeded"): a document is copied and compared recursively, so an
// unbounded depth would let a small text exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// What to do with a key given twice in one object.
enum class RepeatedKeys {
    Refuse,    // "duplicate field `x`"
    KeepLast,  // the last one stands; ObjectReader refuses a repeat of a key it reads
};

struct ParseOptions {
    bool track_positions = false;
    RepeatedKeys repeated_keys = RepeatedKeys::Refuse;
    // A list of more items than this ends the parse at the first item too
    // many, with an error that starts with `kTooManyItems`; nothing past it
    // is read.
    std::size_t max_list_items = std::numeric_limits<std::size_t>::max();
};
inline constexpr std::string_view kTooManyItems = "a list holds more than ";

// A parsed document. With positions on, the end position of every value is
// remembered so typed reading can say where a fault is.
class Document {
public:
    const Json& root() const { return m_root; }
    Json& root() { return m_root; }
    std::optional<Position> position_of(std::string_view pointer) const;
    // " at line L column C" for the value at `pointer`, or "" when unknown.
    std::string where(std::string_view pointer) const;
    // With RepeatedKeys::KeepLast: the first of `fields` given more than once
    // in the object at `object`, if any. A reader refuses the repeats that
    // name its own fields and skips the rest.
    std::optional<std::string> repeated_field(std::string_view object,
                                              const std::vector<std::string_view>& fields) const;

    struct Index;  // where each value sits; see json.cpp

private:
    friend Document parse_strict(std::string_view, const ParseOptions&);
    friend class ObjectReader;
    Json m_root;
    std::shared_ptr<const Index> m_index;  // null unless positions or repeats are tracked
};

// Throws JsonError. Reads every byte of `text` (a NUL byte is not an end),
// refuses invalid UTF-8 inside strings and nesting deeper than kMaxDepth.
// A number beyond the range of a double is kept as an infinity, so a value
// the reader skips may hold one; reading it refuses it ("number out of range").
Document parse_strict(std::string_view text, const ParseOptions& options);
Document parse_strict(std::string_view text, bool track_positions = false);
Json parse_strict_value(std::string_view text);

// Typed reading of one object with the reader's standard wording. Each
// failure throws JsonError whose text ends with the position when known.
class ObjectReader {
public:
    // `pointer` is the object's JSON pointer in `doc` ("" for the root).
    ObjectReader(const Document& doc, std::string pointer = "");
    ObjectReader(const Json& object, const Document* doc, std::string pointer);

    bool has(std::string_view key) const;  // present and not null
    const Json* find(std::string_view key) const;

    std::string string(std::string_view key) const;
    std::optional<std::string> opt_string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::int64_t i64(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::uint16_t u16(std::string_view key) const;
    std::uint8_t u8(std::string_view key) const;
    std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    std::optional<std::int64_t> opt_i64(std::string_view key) const;
    std::optional<std::uint32_t> opt_u32(std::string_view key) const;
    double f64(std::string_view key) const;
    float f32(std::string_view key) const;
    std::optional<float> opt_f32(std::string_view key) const;
    // One of `words` exactly; else "unknown variant `w`, expected `a`, `b`".
    std::string word(std::string_view key, const std::vector<std::string_view>& words) const;
    ObjectReader object(std::string_view key) const;

    [[noreturn]] void fail(std::string_view key, const std::string& message) const;
    [[noreturn]] void missing(std::string_view key) const;
    const Json& json() const { return *m_object; }
    std::string pointer_of(std::string_view key) const;

private:
    const Json& require(std::string_view key) const;
    void check_object();
    const Json* m_object;
    const Document* m_doc;
    std::string m_pointer;
    // The object's number in the document's index, when it has repeats to check.
    std::size_t m_container = std::numeric_limits<std::size_t>::max();
};

// A number the parse kept as an infinity because a double cannot hold it.
bool out_of_range(const Json& value);

// The serde-like name of a value's kind: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string unexpected(const Json& value);
// "invalid type: <found>, expected <expected>"; "number out of range" when
// the value is a number beyond a double.
std::string invalid_type(const Json& value, std::string_view expected);

// Integer conversion with the reader's wording; `expected` names the target
// ("u32", "i64", …). Fractions are invalid types, out-of-range values invalid values.
std::uint64_t to_unsigned(const Json& value, std::uint64_t max, std::string_view expected);
std::int64_t to_signed(const Json& value, std::int64_t min, std::int64_t max,
                       std::string_view expected);

std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& words);

}  // namespace sorvanel::core::json
