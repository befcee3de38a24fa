#include "json_index.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <locale.h>
#include <stdlib.h>

// The strict reader drives nlohmann's SAX parser over an iterator that tells
// us how far the lexer has read, so that every fault (and, when asked, every
// value) can be given a line and column. Objects keep a side map of their
// keys so that a repeated key is found, and a new key placed, without a
// linear search.
//
// Positions and repeats are not kept by JSON pointer: a pointer per value
// would make memory grow with depth times length. Containers are numbered as
// they open instead, and a value is found by its container's number and its
// key or index, so the bookkeeping stays linear in the text; a pointer is
// only walked when a reader asks about it.
//
// nlohmann refuses a whole text over one number a double cannot hold. Such
// a number may sit in a value the reader skips, so on that refusal the text
// is parsed once more with each such number blanked out (same length, so
// positions hold), and the values are kept as infinities that a reader
// refuses only if it reads them.

namespace sorvanel::core::json {

const Document::Index::Entry* Document::Index::find(std::string_view pointer) const {
    const Entry* at = &root;
    const bool found = for_each_token(pointer, [&](const std::string& token) {
        if (at->container == kNone) return false;
        const Container& c = containers[at->container];
        if (c.array) {
            const auto i = index_token(token);
            if (!i || *i >= c.items.size()) return false;
            at = &c.items[*i];
            return true;
        }
        const auto it = members.find(Member{at->container, token});
        if (it == members.end()) return false;
        at = &it->second;
        return true;
    });
    return found ? at : nullptr;
}

namespace {

// Line and column of the byte just read, counted the usual way: the first
// line is 1, the column is the number of bytes read on the current line.
class Tracker {
public:
    explicit Tracker(std::string_view text) : m_text(text) {}

    void set_offset(std::size_t offset) { m_offset = offset; }
    std::size_t offset() const { return m_offset; }

    Position position() { return position_at(m_offset); }

    // Positions only move forward between calls, so counting is linear overall.
    Position position_at(std::size_t offset) {
        const std::size_t end = std::min(offset, m_text.size());
        for (; m_counted < end; ++m_counted) {
            if (m_text[m_counted] == '\n') {
                ++m_pos.line;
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
        Position p = position();
        const std::size_t end = std::min(m_offset, m_text.size());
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
        if (m_tracker) m_tracker->set_offset(static_cast<std::size_t>(m_p - m_base));
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return m_p == o.m_p; }
    bool operator!=(const CountingIterator& o) const { return m_p != o.m_p; }

private:
    const char* m_base = nullptr;
    const char* m_p = nullptr;
    Tracker* m_tracker = nullptr;
};

std::string at(Position p) { return fmt::format(" at line {} column {}", p.line, p.column); }

// ---- numbers beyond a double ----------------------------------------------------------------

// A number token of the text that a double cannot hold, as [start, end).
struct Overflow {
    std::size_t start;
    std::size_t end;
    bool negative;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the number token starting at `i`, by the JSON grammar, or kNone
// when it is malformed (the parse refuses it then anyway).
std::size_t number_end(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    const auto digits = [&](std::size_t j) {
        while (j < n && is_digit(text[j])) ++j;
        return j;
    };
    if (text[i] == '-') ++i;
    if (i >= n || !is_digit(text[i])) return kNone;
    i = text[i] == '0' ? i + 1 : digits(i);
    if (i < n && text[i] == '.') {
        if (i + 1 >= n || !is_digit(text[i + 1])) return kNone;
        i = digits(i + 1);
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (i >= n || !is_digit(text[i])) return kNone;
        i = digits(i);
    }
    return i;
}

bool beyond_double(std::string_view token) {
    // The conversion nlohmann makes, without the locale a GUI toolkit may set.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(token);
    return std::isinf(::strtod_l(copy.c_str(), nullptr, c_locale));
}

// Every number of `text` that a double cannot hold. Strings are stepped over
// so that digits inside them are not taken for numbers; where the text is
// malformed the scan may go astray, but only after the point where the parse
// stops anyway.
std::vector<Overflow> find_overflows(std::string_view text) {
    std::vector<Overflow> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (c == '-' || is_digit(c)) {
            const std::size_t end = number_end(text, i);
            if (end == kNone) {
                ++i;
                continue;
            }
            if (beyond_double(text.substr(i, end - i))) out.push_back({i, end, c == '-'});
            i = end;
        } else {
            ++i;
        }
    }
    return out;
}

// ---- the SAX reader -------------------------------------------------------------------------

struct Frame {
    Json* value = nullptr;
    std::size_t container = kNone;  // number in the index, when there is one
    std::size_t next_index = 0;     // arrays
    // Objects: each key and where its member sits in the object, so a new key
    // is appended and a repeat replaced without searching the members.
    std::unordered_map<std::string, std::size_t> keys;
    std::string pending_key;
    // Where this container's own entry is in the index, to set its end.
    std::size_t parent = kNone;
    std::size_t parent_item = 0;
    Document::Index::Entry* entry = nullptr;  // null: parent.items[parent_item]
};

class StrictSax {
public:
    StrictSax(Tracker& tracker, Json& root, Document::Index* index, RepeatedKeys repeated_keys,
              std::size_t text_size, const std::vector<Overflow>& overflows,
              std::size_t max_list_items)
        : m_tracker(tracker),
          m_root(root),
          m_index(index),
          m_repeated_keys(repeated_keys),
          m_max_list_items(max_list_items),
          m_text_size(text_size),
          m_overflows(overflows) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return number(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return number(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return number(Json(v)); }
    bool string(std::string& v) { return scalar(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return fail_with("unexpected binary value"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Frame& f = m_stack.back();
        if (f.keys.count(k) != 0) {
            if (m_repeated_keys == RepeatedKeys::Refuse)
                return fail_with(fmt::format("duplicate field `{}`", k));
            if (m_index) m_index->repeats.insert(Document::Index::Member{f.container, k});
        }
        f.pending_key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string& last_token,
                     const nlohmann::detail::exception& ex) {
        if (!m_error.empty()) return false;
        const Position pos = m_tracker.position();
        if (ex.id == 406) {
            m_overflowed = true;
            m_error = "number out of range" + at(pos);
        } else if (m_done) {
            m_error = "trailing characters" + at(pos);
        } else if (m_tracker.offset() >= m_text_size &&
                   (last_token.empty() ||
                    (ex.id == 101 &&
                     std::string(ex.what()).find("end of input") != std::string::npos))) {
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

    const std::string& error() const { return m_error; }
    // The parse stopped at a number a double cannot hold.
    bool overflowed() const { return m_overflowed; }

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

    bool fail_with(const std::string& message) {
        if (m_error.empty()) m_error = message + at(m_tracker.position());
        return false;
    }

    // Puts `value` into the open container (or makes it the root) and
    // returns where it now lives; it stays there while it is open, as
    // nothing is added to its parent meanwhile.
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
        // ordered_map's own insertion searches every member first: work on
        // the vector beneath it, with the keys map as the index.
        auto& members =
            static_cast<Json::object_t::Container&>(f.value->get_ref<Json::object_t&>());
        const auto [it, added] = f.keys.try_emplace(f.pending_key, members.size());
        if (!added) {
            members[it->second].second = std::move(value);
            return &members[it->second].second;
        }
        members.emplace_back(f.pending_key, std::move(value));
        return &members.back().second;
    }

    // The index entry of the value just placed, or null without an index.
    Document::Index::Entry* entry_of_placed() {
        if (!m_index) return nullptr;
        if (m_stack.empty()) return &m_index->root;
        const Frame& f = m_stack.back();
        if (f.value->is_array()) return &m_index->containers[f.container].items.emplace_back();
        Document::Index::Entry& e =
            m_index->members[Document::Index::Member{f.container, f.pending_key}];
        e = Document::Index::Entry{};
        return &e;
    }

    bool number(Json value) {
        if (!m_overflows.empty()) {
            // A blanked number reads as "0" followed by spaces: the lexer has
            // read its first two bytes when the value arrives.
            const std::size_t offset = m_tracker.offset();
            while (m_next_overflow < m_overflows.size() &&
                   m_overflows[m_next_overflow].end < offset)
                ++m_next_overflow;
            if (m_next_overflow < m_overflows.size() &&
                m_overflows[m_next_overflow].start + 2 == offset) {
                const Overflow& o = m_overflows[m_next_overflow++];
                const double inf = std::numeric_limits<double>::infinity();
                return scalar(Json(o.negative ? -inf : inf), m_tracker.position_at(o.end));
            }
        }
        return scalar(std::move(value), m_index && m_index->positions
                                            ? m_tracker.position_of_number_end()
                                            : Position{});
    }

    bool scalar(Json value) {
        return scalar(std::move(value),
                      m_index && m_index->positions ? m_tracker.position() : Position{});
    }

    // Whether the open list is full: one more item is one too many.
    bool list_full() const {
        return !m_stack.empty() && m_stack.back().value->is_array() &&
               m_stack.back().next_index >= m_max_list_items;
    }
    bool too_many_items() {
        return fail_with(fmt::format("{}{} items", kTooManyItems, m_max_list_items));
    }

    bool scalar(Json value, Position end) {
        if (list_full()) return too_many_items();
        place(std::move(value));
        if (Document::Index::Entry* e = entry_of_placed()) e->end = end;
        if (m_stack.empty()) m_done = true;
        return true;
    }

    bool open(Json value) {
        if (m_stack.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
        if (list_full()) return too_many_items();
        Json* slot = place(std::move(value));
        Frame frame;
        frame.value = slot;
        if (m_index) {
            Document::Index::Entry* e = entry_of_placed();
            const std::size_t number = m_index->containers.size();
            m_index->containers.push_back(Document::Index::Container{slot->is_array(), {}});
            e->container = number;
            frame.container = number;
            // Array items may move as the array grows; the rest stay put.
            if (!m_stack.empty() && m_stack.back().value->is_array()) {
                frame.parent = m_stack.back().container;
                frame.parent_item = m_stack.back().next_index - 1;
            } else {
                frame.entry = e;
            }
        }
        m_stack.push_back(std::move(frame));
        return true;
    }

    bool close() {
        const Frame& f = m_stack.back();
        if (m_index && m_index->positions) {
            Document::Index::Entry& e =
                f.entry ? *f.entry : m_index->containers[f.parent].items[f.parent_item];
            e.end = m_tracker.position();
        }
        m_stack.pop_back();
        if (m_stack.empty()) m_done = true;
        return true;
    }

    Tracker& m_tracker;
    Json& m_root;
    Document::Index* m_index;  // null: nothing is remembered about values
    RepeatedKeys m_repeated_keys;
    std::size_t m_max_list_items;
    std::size_t m_text_size;
    const std::vector<Overflow>& m_overflows;
    std::size_t m_next_overflow = 0;
    std::vector<Frame> m_stack;
    std::string m_error;
    bool m_done = false;
    bool m_overflowed = false;
};

enum class OnOverflow { Retry, Refuse };

// One pass of the parser over `bytes`: the text itself, or the text with its
// overflowing numbers blanked out. Positions are counted on `text`. Throws
// JsonError; returns false only when asked to retry an overflow.
bool parse_pass(std::string_view text, std::string_view bytes,
                const std::vector<Overflow>& overflows, const ParseOptions& options,
                OnOverflow on_overflow, Json& root, Document::Index* index) {
    Tracker tracker(text);
    StrictSax sax(tracker, root, index, options.repeated_keys, text.size(), overflows,
                  options.max_list_items);
    CountingIterator first(bytes.data(), bytes.data(), &tracker);
    CountingIterator last(bytes.data(), bytes.data() + bytes.size(), nullptr);
    const bool ok =
        Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
    if (ok) {
        // The lexer takes a NUL byte for the end of the text, but the text
        // goes on: whatever follows the value, a NUL included, is refused.
        if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
            throw JsonError("trailing characters" + at(tracker.position_at(nul + 1)));
        return true;
    }
    if (sax.overflowed() && on_overflow == OnOverflow::Retry) return false;
    throw JsonError(sax.error().empty() ? "invalid JSON" : sax.error());
}

std::shared_ptr<Document::Index> new_index(const ParseOptions& options) {
    if (!options.track_positions && options.repeated_keys == RepeatedKeys::Refuse) return nullptr;
    auto index = std::make_shared<Document::Index>();
    index->positions = options.track_positions;
    return index;
}

}  // namespace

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

std::optional<Position> Document::position_of(std::string_view pointer) const {
    if (!m_index || !m_index->positions) return std::nullopt;
    const Index::Entry* e = m_index->find(pointer);
    if (!e) return std::nullopt;
    return e->end;
}

std::optional<std::string> Document::repeated_field(
    std::string_view object, const std::vector<std::string_view>& fields) const {
    if (!m_index || m_index->repeats.empty()) return std::nullopt;
    const std::size_t container = m_index->container_at(object);
    if (container == kNone) return std::nullopt;
    for (auto f : fields)
        if (m_index->repeats.count(Index::Member{container, std::string(f)}) != 0)
            return std::string(f);
    return std::nullopt;
}

std::string Document::where(std::string_view pointer) const {
    auto p = position_of(pointer);
    return p ? at(*p) : std::string();
}

Document parse_strict(std::string_view text, bool track_positions) {
    return parse_strict(text, ParseOptions{track_positions, RepeatedKeys::Refuse});
}

Document parse_strict(std::string_view text, const ParseOptions& options) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        throw JsonError("expected value at line 1 column 1");
    if (text.empty()) throw JsonError("EOF while parsing a value at line 1 column 0");

    Document doc;
    std::shared_ptr<Document::Index> index = new_index(options);
    if (!parse_pass(text, text, {}, options, OnOverflow::Retry, doc.m_root, index.get())) {
        const std::vector<Overflow> overflows = find_overflows(text);
        std::string blanked(text);
        for (const Overflow& o : overflows) {
            blanked[o.start] = '0';
            std::fill(blanked.begin() + static_cast<std::ptrdiff_t>(o.start) + 1,
                      blanked.begin() + static_cast<std::ptrdiff_t>(o.end), ' ');
        }
        doc.m_root = Json();
        index = new_index(options);
        parse_pass(text, blanked, overflows, options, OnOverflow::Refuse, doc.m_root, index.get());
    }
    doc.m_index = std::move(index);
    return doc;
}

Json parse_strict_value(std::string_view text) {
    return std::move(parse_strict(text, false).root());
}

}  // namespace sorvanel::core::json
