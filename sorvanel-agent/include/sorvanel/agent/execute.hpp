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

// inspect_code looks at no more lines than this.
inline constexpr std::uint64_t kMaxInspectedLines = 20'000;
// The page texts of one PDF are kept up to this many characters.
inline constexpr std::uint64_t kMaxPageChars = 2'000'000;
// Name-only hits get their first lines only after a small search, and only
// this many of them, this many lines each.
inline constexpr std::size_t kFragmentMaxHits = 10;
inline constexpr std::size_t kFragmentFiles = 3;
inline constexpr std::uint64_t kFragmentLines = 80;

struct ReadTextFile {
    std::optional<std::uint64_t> from_line;
    std::optional<std::uint64_t> to_line;
    std::string path;
    // When given, only this grant may accept the path: a hit is read from
    // the folder it was found in, never from another grant that holds the
    // same relative path.
    std::optional<std::string> grant_id;
};

// The kinds of step, in their order of declaration.
enum class StepKind {
    ListDirectory,
    FindFiles,
    SearchText,
    ReadTextFile,
    ExtractDocumentText,
    InspectCode,
    SummarizeDocument,
    CompareDocuments,
    Answer,
};

// "list_directory", "find_files", ...
std::string_view tool_name(StepKind kind);

struct AgentStep {
    StepKind kind = StepKind::ListDirectory;
    std::string path;
    std::optional<std::uint64_t> from_line;  // read_text_file only
    std::optional<std::uint64_t> to_line;    // read_text_file only
};

// The grant that accepts `path` (relative to a root, or absolute below one
// as stored) and the check. The refusals of the single grants are dropped:
// when none accepts, the answer is outside_grant. With `grant_id` only that
// grant is asked.
jail::Outcome<std::pair<std::string, jail::CheckedPath>> resolve_step_path(
    const jail::Jail& jail, std::string_view path,
    const std::optional<std::string>& grant_id = std::nullopt);

// Numbered, masked lines of a text file. Reads `max_file_bytes` and
// `context_chars` of the limits as given.
jail::Outcome<StepOutput> read_text_file(const jail::Jail& jail, const ReadTextFile& step,
                                         const search::SearchLimits& limits);

// One read-only step. Reads `max_results`, `max_file_bytes` and
// `context_chars` of the limits as given. Any thread; logs nothing.
jail::Outcome<StepOutput> run_step(const jail::Jail& jail, const AgentStep& step,
                                   const search::SearchLimits& limits);

// Gives up to three hits that matched by name alone their first lines, read
// from their own grants, when the search found at most ten hits. A file
// that cannot be read leaves its hit as it was.
void collect_fragments(const jail::Jail& jail, std::vector<search::AgentHit>& hits,
                       const search::SearchLimits& limits);

// The first `limit` characters and a note that the rest was cut, or the
// text unchanged when it is not longer.
std::string truncate_output(std::string_view text, std::uint64_t limit);

// Every line of `text` masked on its own (a private key block across lines
// included), joined again with line feeds.
std::string read_lines_redacted(std::string_view text);

}  // namespace sorvanel::agent::execute
