#pragma once

// Answering one question about the granted folders: plan, search, give a
// few name-only hits their first lines, fence the findings into a prompt
// and have the model explain them, reporting each stage as it goes. One
// question at a time; a running search can be stopped. Nothing of a
// question is kept once it is answered.

#include "sorvanel/agent/jail.hpp"
#include "sorvanel/agent/prompt.hpp"
#include "sorvanel/agent/search.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/llama/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::agent::ask {

// A machine with at most this much memory searches less and builds a
// smaller prompt.
inline constexpr std::uint64_t kSmallMachineBytes = 9'663'676'416;
inline constexpr std::uint32_t kAnswerTokens = 700;
// Tokens kept free beside the prompt and the answer for the chat template
// and for text that takes more than one token per four characters.
inline constexpr std::uint32_t kContextMarginTokens = 256;
inline constexpr std::uint64_t kCharsPerToken = 4;

enum class IncludeNoisy { No, Yes };

struct AgentProgress {
    std::uint64_t step = 0;
    std::string action;
    std::string detail;
};
// {"step", "action", "detail"}
core::json::Json to_json(const AgentProgress& progress);

struct AgentSource {
    std::string grant_id;
    std::string path;
    std::string citation;
    std::optional<std::uint64_t> from_line;
    std::optional<std::uint64_t> to_line;
};

struct AgentAnswer {
    std::string text;
    std::vector<AgentSource> sources;
    std::vector<search::AgentHit> hits;
    std::uint64_t files_examined = 0;
    std::uint64_t bytes_read = 0;
    // Files left out because they have more than one name (hard links).
    std::uint64_t skipped_several_names = 0;
    std::uint64_t millis = 0;
    std::string stopped_because;
    bool guessed = false;
    std::string explanation;
    bool injection_seen = false;
    bool redacted = false;
    bool search_only = false;
};
// {"text", "sources", "hits", "filesExamined", "bytesRead",
// "skippedSeveralNames", "millis", "stoppedBecause", "guessed", "explanation", "injectionSeen",
// "redacted", "searchOnly"}
core::json::Json to_json(const AgentAnswer& answer);

// The walk's limits for a machine with `total_memory` bytes (unknown counts
// as a normal machine).
search::SearchLimits ask_limits(IncludeNoisy include_noisy,
                                std::optional<std::uint64_t> total_memory);

// The characters of fenced file content that fit a model of
// `context_length` tokens beside `fixed_chars` of other prompt text and the
// answer; none when the context is not known.
std::optional<std::uint64_t> context_budget(std::uint32_t context_length,
                                            std::uint32_t answer_tokens, std::uint64_t fixed_chars);

using ProgressSink = std::function<void(const AgentProgress&)>;

struct AskContext {
    const jail::Jail& jail;
    // Raised to ask the running question to stop.
    std::shared_ptr<std::atomic<bool>> stop;
    // Set while a question runs.
    std::shared_ptr<std::atomic<bool>> busy;
    prompt::PromptLanguage language;
    llama::runtime::Runtime* runtime;  // none: no model can be made ready
    std::optional<std::uint64_t> total_memory;
    ProgressSink progress;
};

// The whole question, on the calling thread. Throws CoreError InvalidInput
// when another question runs or no folder is in force; every other outcome
// is an answer.
AgentAnswer ask(const AskContext& context, std::string_view question, IncludeNoisy include_noisy);

}  // namespace sorvanel::agent::ask
