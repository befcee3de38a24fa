#pragma once

// The folder search: walks every granted folder through the jail and
// collects the files that match a query, each with its matching lines cut
// to size and masked. It stops at the first of its limits, when the caller
// asks it to, or when the grants change underneath it, and says why. It only
// reads, logs nothing and does not fail: what cannot be listed, opened or
// read is passed over.

#include "sorvanel/agent/jail.hpp"
#include "sorvanel/core/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::agent::search {

// What one walk looks for.
struct SearchQuery {
    std::optional<std::int64_t> modified_after;   // Unix seconds
    std::optional<std::int64_t> modified_before;  // Unix seconds
    std::string name_contains;                    // ignoring case; empty: no name filter
    std::vector<std::string> extensions;          // lower case, no dot; empty: any
    std::string content;                          // empty: every file passing the filters is a hit
    bool case_sensitive = false;
};

struct SearchLimits {
    std::uint64_t max_depth = 0;
    std::uint64_t max_entries = 0;
    std::uint64_t max_file_bytes = 0;
    std::uint64_t max_total_bytes = 0;
    std::uint64_t max_results = 0;
    std::uint64_t time_budget_ms = 0;
    std::uint64_t context_chars = 0;
    std::uint64_t per_file_count = 0;
    bool include_noisy = false;
};

// Each value brought within its bounds.
SearchLimits clamp_limits(const SearchLimits& limits);

enum class SearchStopReason {
    Finished,
    Cancelled,
    AccessRevoked,
    HitFileLimit,
    HitByteLimit,
    HitResultLimit,
    HitTimeLimit,
};
// "finished", "cancelled", "access_revoked", "hit_file_limit", ...
std::string_view stop_reason_text(SearchStopReason reason);

struct HitLine {
    std::uint64_t line = 0;  // 1-based
    std::string text;        // windowed and masked
    bool redacted = false;
    bool operator==(const HitLine&) const = default;
};

struct AgentHit {
    std::string grant_id;
    std::string relative_path;
    std::string name;
    std::string extension;
    std::uint64_t size_bytes = 0;
    std::optional<std::int64_t> modified_at;  // none before 1970
    std::vector<HitLine> lines;               // empty for a hit by name alone
};

core::json::Json to_json(const HitLine& line);
core::json::Json to_json(const AgentHit& hit);

struct SearchOutcome {
    std::vector<AgentHit> hits;
    std::uint64_t files_examined = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t millis = 0;
    SearchStopReason stopped_because = SearchStopReason::Finished;
    // Files that matched by name but were left out because they have more
    // than one name (hard links are never read).
    std::uint64_t skipped_several_names = 0;
};

// Consulted at every step of a walk; true asks it to stop.
using CancelCheck = std::function<bool()>;

// Folder names that are not entered unless the limits include noisy ones.
bool is_noisy_folder(std::string_view name);

// The extension of a file name: after its last dot, ASCII lower-cased; empty
// without a dot or when the only dot is the first character.
std::string extension_of(std::string_view name);

// A matching line as shown: whole up to 400 characters, otherwise a window
// of 400 around the first match at byte `match_offset` of the compared line.
std::string window_line(std::string_view decoded, std::size_t match_offset);

// One walk over the grants in force. `generation` is the jail's generation
// that the caller noted when its question began.
SearchOutcome walk(const jail::Jail& jail, std::uint64_t generation, const SearchQuery& query,
                   const SearchLimits& limits, const CancelCheck& cancel);

// A walk, and when a guessed (not exact) term matched nothing in a walk that
// finished, a second walk that looks for the term in file names.
SearchOutcome search(const jail::Jail& jail, std::uint64_t generation, const SearchQuery& query,
                     bool exact, const SearchLimits& limits, const CancelCheck& cancel);

}  // namespace sorvanel::agent::search
