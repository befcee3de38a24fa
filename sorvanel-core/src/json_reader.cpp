/*
 * Reads typed C++ values out of a parsed JSON object and writes values back as JSON text. An
 * ObjectReader is bound to one object and its JSON pointer; its getters go through require and
 * find, so duplicate and missing keys are reported before a wrong type is. The free conversion
 * functions throw JsonError without a position, and the reader adds one when it has a Document.
 * Nested objects get a child reader with the same Document and a longer pointer. Readers hold
 * plain pointers into the JSON tree and the Document, so both must outlive them.
 */
#include "json_index.hpp"

#include "sorvanel/core/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

// Reading values out of a parsed document with the messages a user sees
// (the field, the value found, its line and column), and writing values the
// way every record the program stores or sends is written.

namespace sorvanel::core::json {

namespace {

// Whole values below 1e16 keep one decimal, so 3.0 prints as `3.0` and can't be mistaken for an
// integer in a message. 2.5 takes the second return and prints as `2.5`.
std::string float_text(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16)
        return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

}  // namespace

// Cast straight to double, 0.1f would be written as 0.10000000149011612; going through the text
// `0.1` gives a double that is written as 0.1. NaN and infinity have no JSON form and become null.
Json f32(float value) {
    if (!std::isfinite(value)) return Json(nullptr);
    // The shortest decimal that reads back as this float, widened to the
    // double nearest to it, prints the way a single-precision writer would.
    char buf[64];
    // The shortest form of a float is far below 64 characters, so the conversion can't run out of
    // room and `end` still has space for the terminator.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    *end = '\0';
    // from_chars, unlike strtod, ignores the locale a GUI toolkit may have set.
    double widened = 0.0;
    std::from_chars(buf, end, widened);
    return Json(widened);
}

// An empty optional and a non-finite float both become null, so they can't be told apart once
// written.
Json f32(std::optional<float> value) { return value ? f32(*value) : Json(nullptr); }

// An indent of -1 puts everything on one line. The replace handler swaps invalid UTF-8 for U+FFFD;
// the library's default handler would throw instead.
std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Only a float holding infinity or NaN counts; integers of every size give false and are checked
// against their limits elsewhere.
bool out_of_range(const Json& value) {
    return value.is_number_float() && !std::isfinite(value.get<double>());
}

std::string unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        // Kept apart from the signed case because a value above 9223372036854775807 would come out
        // negative if read as int64.
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(v.get<double>()));
        // Dumping the string as JSON adds the quotes and escapes control characters, so a line
        // break in the value shows as `\n` and the message stays on one line.
        case Json::value_t::string:
            return fmt::format("string {}", Json(v.get<std::string>()).dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    // Tested first, since an infinite number would otherwise be reported as having the wrong type.
    if (out_of_range(value)) return "number out of range";
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::uint64_t to_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // numbers and the largest u64 would then be read as -1.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max)
            throw JsonError(
                fmt::format("invalid value: {}, expected {}", unexpected(value), expected));
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        // The sign is tested before the cast: -1 becomes 18446744073709551615 as unsigned and
        // would pass when max is the u64 limit.
        if (v < 0 || static_cast<std::uint64_t>(v) > max)
            throw JsonError(
                fmt::format("invalid value: {}, expected {}", unexpected(value), expected));
        return static_cast<std::uint64_t>(v);
    }
    throw JsonError(invalid_type(value, expected));
}

// `max` must not be negative, because the unsigned branch converts it to uint64 for its
// comparison.
std::int64_t to_signed(const Json& value, std::int64_t min, std::int64_t max,
                       std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // Comparing as unsigned rejects 9223372036854775808 before the cast below could make it
        // negative. `min` needs no test here.
        if (v > static_cast<std::uint64_t>(max))
            throw JsonError(
                fmt::format("invalid value: {}, expected {}", unexpected(value), expected));
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max)
            throw JsonError(
                fmt::format("invalid value: {}, expected {}", unexpected(value), expected));
        return v;
    }
    throw JsonError(invalid_type(value, expected));
}

// The wording depends on how many words there are; three give "expected one of `a`, `b`, `c`". The
// words in `list` already carry their backticks, so the formats using it add none.
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& words) {
    std::string list;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) list.append(", ");
        list.append(fmt::format("`{}`", words[i]));
    }
    if (words.empty()) return fmt::format("unknown variant `{}`, there are no variants", found);
    if (words.size() == 1) return fmt::format("unknown variant `{}`, expected {}", found, list);
    if (words.size() == 2)
        return fmt::format("unknown variant `{}`, expected `{}` or `{}`", found, words[0],
                           words[1]);
    return fmt::format("unknown variant `{}`, expected one of {}", found, list);
}

// ---- ObjectReader -------------------------------------------------------------------------

namespace {

// The value at `pointer` in `root`; JsonError when there is none.
const Json& resolve(const Json& root, std::string_view pointer) {
    // Moves down one token at a time: `/a/0` on {"a":[5]} goes to the member `a`, then to its
    // element 0. The result refers into `root` and is not a copy.
    const Json* at = &root;
    const bool found = for_each_token(pointer, [&](const std::string& token) {
        if (at->is_object()) {
            const auto it = at->find(token);
            if (it == at->end()) return false;
            at = &*it;
            return true;
        }
        // Reached only when the current value is not an object, so an object key spelled `0` is
        // still looked up by name. A scalar with tokens left over fails here.
        const auto i = index_token(token);
        if (!at->is_array() || !i || *i >= at->size()) return false;
        at = &(*at)[*i];
        return true;
    });
    if (!found) throw JsonError(fmt::format("no value at `{}`", pointer));
    return *at;
}

}  // namespace

// Not delegating: the pointer must be used before it is moved from.
ObjectReader::ObjectReader(const Document& doc, std::string pointer)
    : m_object(&resolve(doc.root(), pointer)), m_doc(&doc), m_pointer(std::move(pointer)) {
    check_object();
}

// `doc` may be null; errors then carry no position and repeated keys are not looked for.
ObjectReader::ObjectReader(const Json& object, const Document* doc, std::string pointer)
    : m_object(&object), m_doc(doc), m_pointer(std::move(pointer)) {
    check_object();
}

void ObjectReader::check_object() {
    if (!m_object->is_object())
        throw JsonError(invalid_type(*m_object, "a map") + (m_doc ? m_doc->where(m_pointer) : ""));
    // The container is looked up only when the index has recorded repeats; otherwise m_container
    // keeps its default value.
    if (m_doc && m_doc->m_index && !m_doc->m_index->repeats.empty())
        m_container = m_doc->m_index->container_at(m_pointer);
}

// Escaping keeps a key that contains a slash from being read as two steps: under `/x`, the key
// `a/b` gives `/x/a~1b`.
std::string ObjectReader::pointer_of(std::string_view key) const {
    return m_pointer + "/" + escape_pointer_token(key);
}

// Returns null for an absent key, but a pointer to the value when the key is present and holds
// JSON null. Repeated keys throw here, so has and the optional getters report them too.
const Json* ObjectReader::find(std::string_view key) const {
    // A key the reader reads may not be given twice; any other may.
    if (m_container != kNone &&
        m_doc->m_index->repeats.count(Document::Index::Member{m_container, std::string(key)}) != 0)
        throw JsonError(fmt::format("duplicate field `{}`", key));
    auto it = m_object->find(std::string(key));
    return it == m_object->end() ? nullptr : &*it;
}

// Treats an explicit null like an absent key. Required getters don't use this, so they reject null
// as a wrong type.
bool ObjectReader::has(std::string_view key) const {
    const Json* v = find(key);
    return v && !v->is_null();
}

void ObjectReader::fail(std::string_view key, const std::string& message) const {
    throw JsonError(message + (m_doc ? m_doc->where(pointer_of(key)) : ""));
}

// Gives the position of the enclosing object, since an absent key has none of its own.
void ObjectReader::missing(std::string_view key) const {
    throw JsonError(fmt::format("missing field `{}`", key) +
                    (m_doc ? m_doc->where(m_pointer) : ""));
}

const Json& ObjectReader::require(std::string_view key) const {
    const Json* v = find(key);
    // missing throws, so `v` is not null at the dereference.
    if (!v) missing(key);
    return *v;
}

std::string ObjectReader::string(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_string()) fail(key, invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Only an absent or null member gives nullopt; a value of the wrong type still throws. The other
// optional getters work the same way.
std::optional<std::string> ObjectReader::opt_string(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return string(key);
}

bool ObjectReader::boolean(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_boolean()) fail(key, invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::optional<bool> ObjectReader::opt_boolean(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

namespace {
// Adds the position to errors thrown by the conversion in `f`. Getters call require outside it,
// because missing appends a position itself and the message would get two.
template <class F>
auto with_position(const ObjectReader& r, std::string_view key, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const JsonError& e) {
        r.fail(key, e.what());
    }
}
}  // namespace

std::uint64_t ObjectReader::u64(std::string_view key) const {
    const Json& v = require(key);
    return with_position(*this, key, [&] {
        return to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    });
}
std::uint32_t ObjectReader::u32(std::string_view key) const {
    const Json& v = require(key);
    // The cast loses nothing, since to_unsigned has already thrown for anything above the limit.
    // The u16 and u8 getters rely on the same check.
    return static_cast<std::uint32_t>(with_position(*this, key, [&] {
        return to_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    }));
}
std::uint16_t ObjectReader::u16(std::string_view key) const {
    const Json& v = require(key);
    return static_cast<std::uint16_t>(with_position(*this, key, [&] {
        return to_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    }));
}
std::uint8_t ObjectReader::u8(std::string_view key) const {
    const Json& v = require(key);
    return static_cast<std::uint8_t>(with_position(*this, key, [&] {
        return to_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8");
    }));
}
std::int64_t ObjectReader::i64(std::string_view key) const {
    const Json& v = require(key);
    return with_position(*this, key, [&] {
        return to_signed(v, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), "i64");
    });
}
std::optional<std::uint64_t> ObjectReader::opt_u64(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return u64(key);
}
std::optional<std::int64_t> ObjectReader::opt_i64(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return i64(key);
}
std::optional<std::uint32_t> ObjectReader::opt_u32(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return u32(key);
}

// Integers are accepted too, so 3 reads as 3.0; those beyond 2^53 may be rounded to the nearest
// double.
double ObjectReader::f64(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_number() || out_of_range(v)) fail(key, invalid_type(v, "f64"));
    return v.get<double>();
}

float ObjectReader::f32(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_number() || out_of_range(v)) fail(key, invalid_type(v, "f32"));
    return static_cast<float>(v.get<double>());
}

// Null reads as empty, which matches what the free f32 writes for an empty optional.
std::optional<float> ObjectReader::opt_f32(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return f32(key);
}

// The match is exact, including case, and an empty word list rejects every string.
std::string ObjectReader::word(std::string_view key,
                               const std::vector<std::string_view>& words) const {
    const Json& v = require(key);
    if (!v.is_string()) fail(key, invalid_type(v, "a string"));
    const std::string& s = v.get_ref<const std::string&>();
    for (auto w : words)
        if (w == s) return s;
    fail(key, unknown_variant(s, words));
}

ObjectReader ObjectReader::object(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_object()) fail(key, invalid_type(v, "a map"));
    // The child keeps the full pointer from the root, which the Document needs to find positions.
    // It refers to the JSON value, not to this reader, so it may outlive this reader.
    return ObjectReader(v, m_doc, pointer_of(key));
}

}  // namespace sorvanel::core::json
