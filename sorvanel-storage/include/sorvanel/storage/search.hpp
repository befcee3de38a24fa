#pragma once

// Finding conversations by a piece of text in their title or their messages.
// The text is matched literally: SQL's wildcards and the escape character in
// it are escaped before it becomes a LIKE pattern, and it reaches the
// statement only as a bound parameter. Matching is SQLite's LIKE, which
// folds ASCII letters only; the excerpt around the match is found with full
// Unicode lower-casing, so the two can disagree and the excerpt then falls
// back to the start of the message.

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/storage/storage.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::storage {

inline constexpr std::uint32_t kDefaultSearchLimit = 50;
inline constexpr std::uint32_t kMaxSearchLimit = 200;
inline constexpr std::size_t kMaxSearchChars = 200;
inline constexpr std::size_t kExcerptChars = 160;

struct SearchHit {
    core::Conversation conversation;
    // Around the first matching message, or the whole title when only the
    // title matched.
    std::string excerpt;
    bool matched_title = false;

    bool operator==(const SearchHit&) const = default;
};

// {"conversation", "excerpt", "matched_title"}
core::json::Json to_json(const SearchHit& hit);

// No limit gives 50; the rest is clamped into 1..200.
std::uint32_t clamp_search_limit(std::optional<std::uint32_t> limit);

// The trimmed query, or InvalidInput "the search is empty" /
// "a search may be at most 200 characters".
std::string validate_search_query(std::string_view query);

// "%" + the query with "\", "%" and "_" escaped by "\" + "%", for
// LIKE ... ESCAPE '\'.
std::string like_pattern(std::string_view query);

// At most 160 characters of `message` around the first occurrence of
// `query` (both compared lower-cased), with "…" where text was cut off in
// front or behind; the first 160 characters, unmarked, when it does not occur.
std::string excerpt_around(std::string_view message, std::string_view query);

// Any thread. Conversations whose title or any message contains the query,
// most recently updated first, at most the clamped limit. Validates the query
// before touching the database; holds the database lock until every excerpt
// is built.
std::vector<SearchHit> search_conversations(Storage& storage, std::string_view query,
                                            std::optional<std::uint32_t> limit);

// How the matching messages are found; the answer is the same either way.
enum class SearchPlan {
    Best,  // the trigram index where it narrows the search, else a scan
    Scan,  // every message read; what the index is measured against
};
std::vector<SearchHit> search_conversations(Storage& storage, std::string_view query,
                                            std::optional<std::uint32_t> limit, SearchPlan plan);

}  // namespace sorvanel::storage
