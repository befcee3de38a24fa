/*
 * Turns JSON text into a Document and reads typed fields out of it, with errors that say where in
 * the text they arose. parse_strict feeds the bytes through CountingIterator, which reports its
 * progress to a Tracker, while StrictSax builds the value tree and the optional tables of
 * positions and repeated keys. ObjectReader then borrows that tree: its getters check presence and
 * type, and look up the position by JSON pointer when they throw. The free functions between them
 * write values as text, check integer ranges and word the error messages.
 */
#include "sorvanel/core/json.hpp"

#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <unordered_set>

// The strict reader drives nlohmann's SAX parser over an iterator that tells
// us how far the lexer has read, so that every fault (and, when asked, every
// value) can be given a line and column. Objects keep a side set of their
// keys so that a repeated key is found without a linear search.

namespace sorvanel::core::json {
namespace {

// Line and column of the byte just read, counted the usual way: the first
// line is 1, the column is the number of bytes read on the current line.
class Tracker {
public:
    explicit Tracker(std::string_view text) : m_text(text) {}

    void set_offset(std::size_t offset) { m_offset = offset; }
    std::size_t offset() const { return m_offset; }

    Position position() {
        // Positions only move forward between calls, so counting is linear overall.
        const std::size_t end = std::min(m_offset, m_text.size());
        for (; m_counted < end; ++m_counted) {
            if (m_text[m_counted] == '\n') {
                ++m_pos.line;
                // Saved before the reset, so that position_of_number_end can step back over a
                // newline.
                m_previous_line_length = m_pos.column;
                m_pos.column = 0;
            } else {
                ++m_pos.column;
            }
        }
        return m_pos;
    }

    // The position one byte back: numbers are only known to have ended once
    // the byte after them was read.
    Position position_of_number_end() {
        // Works on a copy: the running count must not go back, or later positions would be off by
        // one.
        Position p = position();
        const std::size_t end = std::min(m_offset, m_text.size());
        // When the text ends in a number, no byte was read past it and there is nothing to take
        // back. For "12," the comma has been read, so column 3 becomes 2.
        if (end == 0 || is_number_char(m_text[end - 1])) return p;
        if (p.column > 0) {
            --p.column;
        } else if (p.line > 1) {
            --p.line;
            p.column = m_previous_line_length;
        }
        return p;
    }

private:
    static bool is_number_char(char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    }
    std::size_t m_previous_line_length = 0;
    std::string_view m_text;
    std::size_t m_offset = 0;
    std::size_t m_counted = 0;
    Position m_pos;
};

// An input iterator over the text whose copies share one Tracker, so the offset follows the parser
// whichever copy it advances. The Tracker must outlive the parse.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* base, const char* p, Tracker* t)
        : m_base(base), m_p(p), m_tracker(t) {}

    reference operator*() const { return *m_p; }
    CountingIterator& operator++() {
        ++m_p;
        // The offset is the number of bytes consumed, so it is set after the step: moving past the
        // first byte reports 1.
        if (m_tracker) m_tracker->set_offset(static_cast<std::size_t>(m_p - m_base));
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // Compares the text pointers alone, as the end iterator carries no tracker and must still
    // match.
    bool operator==(const CountingIterator& o) const { return m_p == o.m_p; }
    bool operator!=(const CountingIterator& o) const { return m_p != o.m_p; }

private:
    const char* m_base = nullptr;
    const char* m_p = nullptr;
    Tracker* m_tracker = nullptr;
};

std::string at(Position p) { return fmt::format(" at line {} column {}", p.line, p.column); }

// Makes a key usable inside a JSON pointer: "a/b~c" becomes "a~1b~0c". Escaping the tilde too
// keeps a key that really contains "~1" apart from one that contains a slash.
std::string escape_pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out.append("~0");
        else if (c == '/')
            out.append("~1");
        else
            out.push_back(c);
    }
    return out;
}

// One open array or object. `value` points into the parent's storage, which holds because nothing
// is added to the parent until this container closes.
struct Frame {
    Json* value;
    std::string pointer;
    std::size_t next_index = 0;            // arrays
    std::unordered_set<std::string> keys;  // objects
    // Set by key() and used when the member's value arrives, as the parser reports the two
    // separately.
    std::string pending_key;               // objects
};

// Receives the parser's events and builds the tree under `root`. A callback that returns false
// stops the parse, and m_error then holds the reason. The stack has one frame for each open
// container; an empty stack means the root value has not started or is finished, and m_done tells
// the two apart.
class StrictSax {
public:
    StrictSax(Tracker& tracker, Json& root, std::unordered_map<std::string, Position>* positions,
              std::vector<RepeatedKey>* repeated)
        : m_tracker(tracker), m_root(root), m_positions(positions), m_repeated(repeated) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    // The lexer finds the end of a number by reading one byte further, hence the flag that asks
    // for the position before that byte.
    bool number_integer(Json::number_integer_t v) { return scalar(Json(v), true); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v), true); }
    bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v), true); }
    bool string(std::string& v) { return scalar(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return fail_with("unexpected binary value"); }

    // The argument is a size hint that JSON text cannot supply, so it is ignored.
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Frame& f = m_stack.back();
        // insert copies the key, which leaves `k` whole for the message, the repeat record and the
        // move below. For {"a":1,"a":2} the second "a" is either refused here or recorded, after
        // which its value replaces the first.
        if (!f.keys.insert(k).second) {
            if (!m_repeated) return fail_with(fmt::format("duplicate field `{}`", k));
            m_repeated->push_back(RepeatedKey{f.pointer, k});
        }
        f.pending_key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string& last_token,
                     const nlohmann::detail::exception& ex) {
        // A fault already recorded by a callback is more exact than what the parser would add, so
        // the first one stays.
        if (!m_error.empty()) return false;
        const Position pos = m_tracker.position();
        // Tested first: once the root is complete the stack is empty, and the later tests would
        // call the extra text a missing value. "1 2" gives trailing characters at column 3.
        if (m_done) {
            m_error = "trailing characters" + at(pos);
        } else if (m_tracker.offset() >= m_text_size && last_token.empty()) {
            m_error = std::string(eof_what()) + at(pos);
        } else if (m_tracker.offset() >= m_text_size && ex.id == 101 &&
                   std::string(ex.what()).find("end of input") != std::string::npos) {
            m_error = std::string(eof_what()) + at(pos);
        } else if (std::string(ex.what()).find("UTF-8") != std::string::npos ||
                   std::string(ex.what()).find("utf-8") != std::string::npos) {
            m_error = "invalid unicode code point" + at(pos);
        } else if (m_stack.empty() || !m_stack.back().value->is_object()) {
            m_error = "expected value" + at(pos);
        } else {
            m_error = fmt::format("{}", short_reason(ex.what())) + at(pos);
        }
        return false;
    }

    // Must be called before the parse: with the size left at 0, the end-of-text tests in
    // parse_error would hold at any offset.
    void set_text_size(std::size_t n) { m_text_size = n; }
    const std::string& error() const { return m_error; }

private:
    static std::string short_reason(std::string_view what) {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 5:
        // syntax error while parsing object separator - unexpected ...": keep the last clause.
        auto colon = what.find(": ");
        if (colon != std::string_view::npos) what = what.substr(colon + 2);
        return std::string(what);
    }

    const char* eof_what() const {
        if (m_stack.empty()) return "EOF while parsing a value";
        return m_stack.back().value->is_object() ? "EOF while parsing an object"
                                                 : "EOF while parsing a list";
    }

    // Returns false in every case, so a callback can hand the result straight back to stop the
    // parse.
    bool fail_with(std::string message) {
        if (m_error.empty()) m_error = message + at(m_tracker.position());
        return false;
    }

    // Names the value about to be placed, so it must run before place(), which advances
    // next_index. With two items already in the array at "/a", the next is "/a/2". Needs an open
    // container.
    std::string child_pointer() {
        Frame& f = m_stack.back();
        if (f.value->is_array()) return f.pointer + "/" + std::to_string(f.next_index);
        return f.pointer + "/" + escape_pointer_token(f.pending_key);
    }

    // Stores the value as the root, the next array item or the pending member, and returns its
    // final address, which open() keeps in the new frame.
    Json* place(Json value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Frame& f = m_stack.back();
        if (f.value->is_array()) {
            f.value->push_back(std::move(value));
            ++f.next_index;
            return &f.value->back();
        }
        // A repeated key finds its existing member here, so the later value overwrites the earlier
        // one.
        Json& slot = (*f.value)[f.pending_key];
        slot = std::move(value);
        return &slot;
    }

    // Records where a value ended, not where it began. In {"a":[1]} that is column 7 for "/a/0", 8
    // for "/a" and 9 for the root, whose pointer is empty.
    void remember(const std::string& pointer, bool number = false) {
        if (m_positions)
            (*m_positions)[pointer] =
                number ? m_tracker.position_of_number_end() : m_tracker.position();
    }

    bool scalar(Json value, bool number = false) {
        if (m_positions) {
            // Built before place() moves the index on, and skipped without position tracking to
            // save a string for each value.
            std::string pointer = m_stack.empty() ? std::string() : child_pointer();
            place(std::move(value));
            remember(pointer, number);
        } else {
            place(std::move(value));
        }
        // With no container open, this scalar was the whole document.
        if (m_stack.empty()) m_done = true;
        return true;
    }

    bool open(Json value) {
        // Object pointers are worked out only when positions or repeats need them.
        const bool named = m_positions || m_repeated;
        // Must precede place() for the same reason as in scalar(). The root's pointer is empty,
        // and so is each pointer when neither table is kept.
        std::string pointer = m_stack.empty() || !named ? std::string() : child_pointer();
        Json* slot = place(std::move(value));
        m_stack.push_back(Frame{slot, std::move(pointer), 0, {}, {}});
        return true;
    }

    bool close() {
        // The frame owns the pointer, so the position is recorded before the pop. The byte just
        // read is the closing bracket.
        remember(m_stack.back().pointer);
        m_stack.pop_back();
        if (m_stack.empty()) m_done = true;
        return true;
    }

    Tracker& m_tracker;
    Json& m_root;
    // Null when positions are not tracked.
    std::unordered_map<std::string, Position>* m_positions;
    std::vector<RepeatedKey>* m_repeated;  // null: a repeated key is refused
    std::vector<Frame> m_stack;
    std::string m_error;
    std::size_t m_text_size = 0;
    // Set once the root value is complete; anything but white space after that is an error.
    bool m_done = false;
};

// Keeps one decimal on whole numbers, so 3 reads as "3.0" and does not look like an integer in a
// message. Fractions such as 0.5, sizes from 1e16 up and non-finite values take fmt's default
// form.
std::string float_text(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16)
        return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

}  // namespace

// Turns a float into a JSON number without the digits a plain cast would bring in: 0.1f becomes
// 0.1, not 0.10000000149011612. NaN and the infinities become null, as JSON has no number for
// them.
Json f32(float value) {
    if (!std::isfinite(value)) return Json(nullptr);
    // The shortest decimal that reads back as this float, widened to the
    // double nearest to it, prints the way a single-precision writer would.
    char buf[64];
    // The shortest form of a float is far below 64 characters, so the conversion fits and `end`
    // leaves room for the terminator.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    *end = '\0';
    // from_chars, unlike strtod, ignores the locale a GUI toolkit may have set.
    double widened = 0.0;
    std::from_chars(buf, end, widened);
    return Json(widened);
}

Json f32(std::optional<float> value) { return value ? f32(*value) : Json(nullptr); }

// An indent of -1 puts everything on one line. Bytes that are not valid UTF-8 come out as the
// replacement character instead of making dump throw, and other non-ASCII text is left unescaped.
std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Treats text as dump_compact does, with two spaces per level.
std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Empty both when the pointer names nothing and when the document was parsed without positions, as
// the map then has no entries.
std::optional<Position> Document::position_of(const std::string& pointer) const {
    auto it = m_positions.find(pointer);
    if (it == m_positions.end()) return std::nullopt;
    return it->second;
}

// Goes through the repeats in the order they were met in the text, so that order, not the order of
// `fields`, decides which is returned. `object` is an escaped pointer, empty for the root.
std::optional<std::string> Document::repeated_field(
    const std::string& object, const std::vector<std::string_view>& fields) const {
    for (const RepeatedKey& r : m_repeated) {
        if (r.object != object) continue;
        for (auto f : fields)
            if (r.key == f) return r.key;
    }
    return std::nullopt;
}

// Gives an empty string when no position is known, so callers can append the result without a
// test.
std::string Document::where(const std::string& pointer) const {
    auto p = position_of(pointer);
    return p ? at(*p) : std::string();
}

Document parse_strict(std::string_view text, bool track_positions) {
    return parse_strict(text, ParseOptions{track_positions, RepeatedKeys::Refuse});
}

Document parse_strict(std::string_view text, const ParseOptions& options) {
    Document doc;
    Tracker tracker(text);
    // nlohmann's lexer would skip a UTF-8 byte order mark silently, so it is refused before the
    // parser sees it. Offset 1 makes the error point at column 1.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        tracker.set_offset(1);
        throw JsonError("expected value" + at(tracker.position()));
    }
    if (text.empty()) throw JsonError("EOF while parsing a value at line 1 column 0");

    // A null table switches its feature off: without the first no positions are kept, and without
    // the second a repeated key ends the parse.
    StrictSax sax(tracker, doc.m_root, options.track_positions ? &doc.m_positions : nullptr,
                  options.repeated_keys == RepeatedKeys::KeepLast ? &doc.m_repeated : nullptr);
    sax.set_text_size(text.size());
    CountingIterator first(text.data(), text.data(), &tracker);
    // The end iterator is only compared against, so it needs no tracker.
    CountingIterator last(text.data(), text.data() + text.size(), nullptr);
    // The last two arguments demand that nothing follows the value and refuse comments.
    const bool ok =
        Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
    if (!ok) throw JsonError(sax.error().empty() ? "invalid JSON" : sax.error());
    return doc;
}

// Takes the root out of a temporary Document, for callers that need neither positions nor repeats.
// A repeated key is an error here.
Json parse_strict_value(std::string_view text) {
    return std::move(parse_strict(text, false).root());
}

// Describes a value for the "invalid type" and "invalid value" messages. Scalars show their
// content, as in integer `5`, while lists and maps are named by kind alone, which keeps the
// message short.
std::string unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case Json::value_t::string:
            // dump adds the quotes and escapes, so a quote or newline inside the string cannot
            // blur the message.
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
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

// Accepts integers from 0 to `max`. With a max of 255, 300 fails as "invalid value: integer `300`,
// expected u8", while 3.0 fails as an invalid type, since a float is refused even when whole.
std::uint64_t to_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    // Must come first: is_number_integer is also true for unsigned values, and reading one above
    // the signed range as int64 would change it.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max)
            throw JsonError(
                fmt::format("invalid value: {}, expected {}", unexpected(value), expected));
        return v;
    }
    // The parser stores non-negative integers as unsigned, but a Json built from a signed variable
    // may hold a positive number in signed form.
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
        if (v < 0 || static_cast<std::uint64_t>(v) > max)
            throw JsonError(
                fmt::format("invalid value: {}, expected {}", unexpected(value), expected));
        return static_cast<std::uint64_t>(v);
    }
    throw JsonError(invalid_type(value, expected));
}

// The signed counterpart of to_unsigned. The unsigned branch compares with `max` alone, so callers
// must pass a max that is not negative and a min no greater than zero.
std::int64_t to_signed(const Json& value, std::int64_t min, std::int64_t max,
                       std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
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

// Fits the wording to the number of choices: one gives "expected `a`", two give "expected `a` or
// `b`", and three or more give "expected one of `a`, `b`, `c`".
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

ObjectReader::ObjectReader(const Document& doc, std::string pointer)
    : ObjectReader(pointer.empty() ? doc.root() : doc.root().at(Json::json_pointer(pointer)), &doc,
                   std::move(pointer)) {}

// Keeps pointers to the object and the document, so both must outlive the reader. A null `doc` is
// allowed and leaves positions out of the messages.
ObjectReader::ObjectReader(const Json& object, const Document* doc, std::string pointer)
    : m_object(&object), m_doc(doc), m_pointer(std::move(pointer)) {
    if (!object.is_object())
        throw JsonError(invalid_type(object, "a map") + (m_doc ? m_doc->where(m_pointer) : ""));
}

std::string ObjectReader::pointer_of(std::string_view key) const {
    return m_pointer + "/" + escape_pointer_token(key);
}

// Null means the key is absent; a member whose value is JSON null is still found.
const Json* ObjectReader::find(std::string_view key) const {
    auto it = m_object->find(std::string(key));
    return it == m_object->end() ? nullptr : &*it;
}

// Treats an explicit null like an absent key, which is how the opt_ getters come to return nothing
// for both.
bool ObjectReader::has(std::string_view key) const {
    const Json* v = find(key);
    return v && !v->is_null();
}

// Throws on every path, and the getters rely on that: they go on to read the value with no return
// after the call.
void ObjectReader::fail(std::string_view key, const std::string& message) const {
    throw JsonError(message + (m_doc ? m_doc->where(pointer_of(key)) : ""));
}

// An absent field has no position of its own, so the error carries that of the enclosing object,
// which is where the object ends.
void ObjectReader::missing(std::string_view key) const {
    throw JsonError(fmt::format("missing field `{}`", key) +
                    (m_doc ? m_doc->where(m_pointer) : ""));
}

// A null value passes here; the getter's type check then reports it as "invalid type: null"
// instead of a missing field.
const Json& ObjectReader::require(std::string_view key) const {
    const Json* v = find(key);
    if (!v) missing(key);
    return *v;
}

std::string ObjectReader::string(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_string()) fail(key, invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Absent or null gives nothing, but a value of another type still throws. The other opt_ getters
// follow the same rule.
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
// The range checks know neither key nor document. This catches their JsonError and throws it again
// through fail(), which adds the field's position.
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
    // The range check has already bounded the value, so the narrowing cast loses nothing; the same
    // holds for u16 and u8.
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

// Integers are accepted as well, so 5 reads as 5.0.
double ObjectReader::f64(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_number()) fail(key, invalid_type(v, "f64"));
    return v.get<double>();
}

float ObjectReader::f32(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_number()) fail(key, invalid_type(v, "f32"));
    // Rounds the parsed double to a float, so 0.1 reads back as 0.1f.
    return static_cast<float>(v.get<double>());
}

std::optional<float> ObjectReader::opt_f32(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return f32(key);
}

// Accepts a string only if it equals one of `words` exactly, case included; otherwise the error
// lists the choices.
std::string ObjectReader::word(std::string_view key,
                               const std::vector<std::string_view>& words) const {
    const Json& v = require(key);
    if (!v.is_string()) fail(key, invalid_type(v, "a string"));
    // A reference into the document, which saves a copy until a match is returned.
    const std::string& s = v.get_ref<const std::string&>();
    for (auto w : words)
        if (w == s) return s;
    fail(key, unknown_variant(s, words));
}

// The nested reader shares the document and extends the pointer, so errors deep inside still find
// their place in the whole text. It borrows the child value, so the tree must stay alive and
// unchanged.
ObjectReader ObjectReader::object(std::string_view key) const {
    const Json& v = require(key);
    if (!v.is_object()) fail(key, invalid_type(v, "a map"));
    return ObjectReader(v, m_doc, pointer_of(key));
}

}  // namespace sorvanel::core::json
