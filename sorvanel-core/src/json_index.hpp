#pragma once

// What the strict parser and the readers of its documents share: the side
// index of positions and repeated keys, and the JSON pointer tokens both
// walk. Private to the core library.

#include "sorvanel/core/json.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvanel::core::json {

inline constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Document::Index {
    struct Entry {
        Position end;
        std::size_t container = kNone;  // the value's number when it is a container
    };
    struct Member {
        std::size_t object;
        std::string key;
        bool operator==(const Member&) const = default;
    };
    struct MemberHash {
        std::size_t operator()(const Member& m) const noexcept {
            return std::hash<std::string>()(m.key) ^ (m.object * 0x9E3779B97F4A7C15ULL);
        }
    };
    struct Container {
        bool array = false;
        std::vector<Entry> items;  // arrays only
    };

    bool positions = false;
    Entry root;
    std::vector<Container> containers;
    std::unordered_map<Member, Entry, MemberHash> members;
    std::unordered_set<Member, MemberHash> repeats;  // keys given more than once, by object

    // The entry at `pointer`, or null when there is none.
    const Entry* find(std::string_view pointer) const;
    std::size_t container_at(std::string_view pointer) const {
        const Entry* e = find(pointer);
        return e ? e->container : kNone;
    }
};

// A key written as a JSON pointer token ("~" as "~0", "/" as "~1").
std::string escape_pointer_token(std::string_view key);

// Calls `step` with each unescaped token of a JSON pointer; false when the
// pointer is malformed or `step` stops.
template <class F>
bool for_each_token(std::string_view pointer, F&& step) {
    if (pointer.empty()) return true;
    if (pointer.front() != '/') return false;
    std::string token;
    std::size_t i = 1;
    for (;;) {
        token.clear();
        for (; i < pointer.size() && pointer[i] != '/'; ++i) {
            if (pointer[i] != '~') {
                token.push_back(pointer[i]);
                continue;
            }
            if (i + 1 >= pointer.size()) return false;
            const char next = pointer[++i];
            if (next == '0')
                token.push_back('~');
            else if (next == '1')
                token.push_back('/');
            else
                return false;
        }
        if (!step(token)) return false;
        if (i >= pointer.size()) return true;
        ++i;  // the '/'
    }
}

inline std::optional<std::size_t> index_token(const std::string& token) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size() || token.empty()) return {};
    return value;
}

}  // namespace sorvanel::core::json
