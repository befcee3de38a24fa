#pragma once

// Agent steps: read-only actions on the granted folders, each carried out
// through the jail within size and character limits, with secrets masked.
// The file preview runs the read_text_file step.

#include "sorvanel/agent/jail.hpp"
#include "sorvanel/agent/search.hpp"
#include "sorvanel/core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvanel::agent::execute {

// Shows at most this many lines from the first line asked for.
inline constexpr std::uint64_t kMaxShownLines = 400;

struct StepSource {
    std::optional<std::uint64_t> from_line;
    std::optional<std::uint64_t> to_line;
    std::optional<std::uint64_t> page;
    std::string grant_id;
    std::string path;  // the step's path exactly as given
    bool operator==(const StepSource&) const = default;
};

struct StepOutput {
    std::string tool;
    std::string text;
    std::vector<StepSource> sources;
    bool redacted = false;
};

// {"tool", "text", "sources": [{"grantId", "path", "fromLine", "toLine",
// "page"}], "redacted"}
core::json::Json to_json(const StepOutput& output);

struct ReadTextFile {
    std::optional<std::uint64_t> from_line;
    std::optional<std::uint64_t> to_line;
    std::string path;
};

// The grant that accepts `path` (relative to a root, or absolute below one
// as stored) and the check. The refusals of the single grants are dropped:
// when none accepts, the answer is outside_grant.
jail::Outcome<std::pair<std::string, jail::CheckedPath>> resolve_step_path(const jail::Jail& jail,
                                                                           std::string_view path);

// Numbered, masked lines of a text file. Reads `max_file_bytes` and
// `context_chars` of the limits as given.
jail::Outcome<StepOutput> read_text_file(const jail::Jail& jail, const ReadTextFile& step,
                                         const search::SearchLimits& limits);

}  // namespace sorvanel::agent::execute
