#include "sorvanel/storage/search.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/storage/conversations.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace sorvanel::storage {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The first matching message is the one with the lowest sequence number; the
// correlated subqueries walk the (conversation_id, seq) index in order. This
// form reads conversations newest first and stops at the limit, which is the
// quickest way for a text found almost everywhere, and the only way for a
// text the trigram index cannot look up (under three characters).
constexpr std::string_view kScanSql = R"sql(
SELECT c.id, c.title, c.model_id, c.created_at, c.updated_at,
       (SELECT m.content FROM messages AS m
         WHERE m.conversation_id = c.id AND m.content LIKE ?1 ESCAPE '\'
         ORDER BY m.seq ASC LIMIT 1) AS hit,
       (c.title LIKE ?1 ESCAPE '\') AS title_match
  FROM conversations AS c
 WHERE c.title LIKE ?1 ESCAPE '\'
    OR EXISTS (SELECT 1 FROM messages AS m
                WHERE m.conversation_id = c.id AND m.content LIKE ?1 ESCAPE '\')
 ORDER BY c.updated_at DESC, c.created_at DESC, c.id DESC
 LIMIT ?2
)sql";

// The same answer for a text that few messages hold: the trigram index names
// the messages that may hold it (its case folding covers more than LIKE's
// ASCII folding, so it never misses one), and LIKE decides among them exactly
// as the scan does. ?3 is the text as one quoted index phrase.
constexpr std::string_view kIndexedSql = R"sql(
WITH first_hit AS (
    SELECT m.conversation_id AS conversation_id, MIN(m.seq) AS seq
      FROM messages AS m
     WHERE m.rowid IN (SELECT rowid FROM messages_search WHERE messages_search MATCH ?3)
       AND m.content LIKE ?1 ESCAPE '\'
     GROUP BY m.conversation_id
)
SELECT c.id, c.title, c.model_id, c.created_at, c.updated_at,
       (SELECT m.content FROM messages AS m
         WHERE m.conversation_id = c.id AND m.seq = f.seq) AS hit,
       (c.title LIKE ?1 ESCAPE '\') AS title_match
  FROM conversations AS c
  LEFT JOIN first_hit AS f ON f.conversation_id = c.id
 WHERE f.conversation_id IS NOT NULL OR c.title LIKE ?1 ESCAPE '\'
 ORDER BY c.updated_at DESC, c.created_at DESC, c.id DESC
 LIMIT ?2
)sql";

// Past this many candidate messages the text counts as common: walking the
// newest conversations finds enough hits sooner than reading every candidate.
constexpr std::int64_t kCommonCandidates = 2000;
// The trigram tokenizer indexes runs of three characters; a shorter text
// matches nothing in the index and must be scanned for.
constexpr std::size_t kTrigram = 3;

std::string index_phrase(std::string_view query) {
    std::string phrase = "\"";
    for (const char c : query) {
        phrase.push_back(c);
        if (c == '"') phrase.push_back('"');
    }
    phrase.push_back('"');
    return phrase;
}

// Whether the index narrows the search for this text to a few messages.
bool index_narrows(Connection& connection, std::string_view query) {
    // The index's query text ends at a NUL character, which LIKE compares
    // like any other; such a search is scanned for.
    if (core::text::char_count(query) < kTrigram || query.find('\0') != std::string_view::npos)
        return false;
    Statement count(connection,
                    "SELECT COUNT(*) FROM (SELECT rowid FROM messages_search "
                    "WHERE messages_search MATCH ?1 LIMIT ?2)");
    count.bind_text(1, index_phrase(query)).bind_int(2, kCommonCandidates + 1);
    return count.step() && count.integer(0) <= kCommonCandidates;
}

// The match was found in the lower-cased text, but the window is cut from the
// text as stored. Lower-casing keeps the number of characters almost always;
// where it does not ("İ" becomes two characters), counting in the lower-cased
// text would shift the window away from the match, by one character for
// every such letter before it. So the position is mapped back, character by
// character, whenever the two counts differ.
std::size_t stored_position(const std::u32string& chars, std::size_t lowered_before,
                            std::size_t lowered_total) {
    if (lowered_total == chars.size()) {
        return lowered_before;
    }
    std::size_t lowered = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        lowered += core::text::char_count(
            core::text::to_lower(core::text::from_u32(std::u32string_view(chars).substr(i, 1))));
        if (lowered > lowered_before) {
            return i;
        }
    }
    return chars.size();
}

}  // namespace

core::json::Json to_json(const SearchHit& hit) {
    core::json::Json object = core::json::Json::object();
    object["conversation"] = core::to_json(hit.conversation);
    object["excerpt"] = hit.excerpt;
    object["matched_title"] = hit.matched_title;
    return object;
}

std::uint32_t clamp_search_limit(std::optional<std::uint32_t> limit) {
    if (!limit) {
        return kDefaultSearchLimit;
    }
    return std::clamp<std::uint32_t>(*limit, 1, kMaxSearchLimit);
}

std::string validate_search_query(std::string_view query) {
    const std::string_view trimmed = core::text::trim(query);
    if (trimmed.empty()) {
        throw core::CoreError::invalid_input("the search is empty");
    }
    if (core::text::char_count(trimmed) > kMaxSearchChars) {
        throw core::CoreError::invalid_input(
            fmt::format("a search may be at most {} characters", kMaxSearchChars));
    }
    return std::string(trimmed);
}

std::string like_pattern(std::string_view query) {
    std::string pattern = "%";
    pattern.reserve(query.size() * 2 + 2);
    for (const char c : query) {
        if (c == '\\' || c == '%' || c == '_') {
            pattern.push_back('\\');
        }
        pattern.push_back(c);
    }
    pattern.push_back('%');
    return pattern;
}

std::string excerpt_around(std::string_view message, std::string_view query) {
    const std::u32string chars = core::text::to_u32(message);
    const std::string lowered = core::text::to_lower(message);
    const std::size_t found = lowered.find(core::text::to_lower(query));
    if (found == std::string::npos) {
        return core::text::from_u32(std::u32string_view(chars).substr(0, kExcerptChars));
    }

    const std::size_t before =
        stored_position(chars, core::text::char_count(std::string_view(lowered).substr(0, found)),
                        core::text::char_count(lowered));
    const std::size_t query_chars = core::text::char_count(query);
    const std::size_t half = query_chars >= kExcerptChars ? 0 : (kExcerptChars - query_chars) / 2;
    const std::size_t start = before > half ? before - half : 0;

    std::string excerpt;
    if (start > 0) {
        excerpt += kEllipsis;
    }
    excerpt += core::text::from_u32(std::u32string_view(chars).substr(start, kExcerptChars));
    if (start + kExcerptChars < chars.size()) {
        excerpt += kEllipsis;
    }
    return excerpt;
}

std::vector<SearchHit> search_conversations(Storage& storage, std::string_view query,
                                            std::optional<std::uint32_t> limit) {
    return search_conversations(storage, query, limit, SearchPlan::Best);
}

std::vector<SearchHit> search_conversations(Storage& storage, std::string_view query,
                                            std::optional<std::uint32_t> limit, SearchPlan plan) {
    const std::uint32_t rows = clamp_search_limit(limit);
    const std::string trimmed = validate_search_query(query);
    const std::string pattern = like_pattern(trimmed);

    std::vector<SearchHit> hits;
    auto db = lock(storage);
    const bool indexed = plan == SearchPlan::Best && index_narrows(db.connection(), trimmed);
    Statement select(db.connection(), indexed ? kIndexedSql : kScanSql);
    select.bind_text(1, pattern).bind_int(2, rows);
    if (indexed) select.bind_text(3, index_phrase(trimmed));
    while (select.step()) {
        SearchHit hit;
        hit.conversation = conversation_from_row(select);
        hit.matched_title = select.flag(6);
        const std::optional<std::string> message = select.opt_text(5);
        hit.excerpt = message ? excerpt_around(*message, trimmed) : hit.conversation.title;
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace sorvanel::storage
