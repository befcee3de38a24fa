#pragma once

// How a document task fits the loaded model's context: the text weight and
// token estimate, the token budget of one part, the split of a text into
// parts that fit it, and which parts a task processes. Pure functions.

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/thinking.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sorvanel::documents {

enum class TaskKind { Summarize, Ask, Translate };

// "summarize", "ask", "translate".
std::string_view task_kind_name(TaskKind kind);
// The exact JSON names only.
std::optional<TaskKind> parse_task_kind(std::string_view name);

struct TaskInput {
    std::string name;
    std::string text;
    std::string input;  // the question, the target language, or empty
    std::string ui_language = "en";
    std::optional<std::string> model_id;
    std::uint32_t context_length = 0;
    TaskKind kind = TaskKind::Summarize;
    // The loaded model's reasoning behaviour: a model that always reasons
    // gets a reasoning allowance on top of every answer's token limit, which
    // the budget must leave room for.
    core::ThinkingMode thinking = core::ThinkingMode::No;
};

}  // namespace sorvanel::documents

namespace sorvanel::documents::chunks {

// 1 per ASCII character, 2 per other character.
std::uint64_t text_weight(std::string_view text);
// The weight divided by 4, rounded up, capped at the largest u32.
std::uint32_t estimate_tokens(std::string_view text);

struct TokenBudget {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    bool operator==(const TokenBudget&) const = default;
};

struct TextPart {
    std::string text;
    std::uint64_t index = 0;  // from 1
    std::uint32_t estimated_tokens = 0;
    bool operator==(const TextPart&) const = default;
};

struct CompleteCoverage {
    std::uint64_t chunks = 0;
    bool operator==(const CompleteCoverage&) const = default;
};
struct MultiPassCoverage {
    std::uint64_t chunks = 0;
    bool operator==(const MultiPassCoverage&) const = default;
};
struct PartialCoverage {
    std::uint64_t chunks_used = 0;
    std::uint64_t chunks_total = 0;
    float fraction = 0.0f;
    bool operator==(const PartialCoverage&) const = default;
};
using TaskCoverage = std::variant<CompleteCoverage, MultiPassCoverage, PartialCoverage>;

core::json::Json coverage_json(const TaskCoverage& coverage);
// "documents.coverage.complete", ".multi_pass" or ".partial".
std::string coverage_key(const TaskCoverage& coverage);

struct Selection {
    std::vector<std::size_t> positions;  // from 0, ascending
    TaskCoverage coverage;
};

// The smallest part limit, whatever the budget.
inline constexpr std::uint64_t kMinPartWeight = 400;
// Room kept for the chat template's own tokens around the prompts.
inline constexpr std::uint32_t kTemplateTokens = 96;
inline constexpr std::uint32_t kMaxSummaryTokens = 768;
inline constexpr std::size_t kMaxPasses = 8;

// The reasoning allowance the runtime adds to a document task's answer
// limit for a model of this mode (documents never ask for reasoning).
std::uint32_t reasoning_allowance(core::ThinkingMode mode);

TokenBudget token_budget(const TaskInput& input);
std::vector<TextPart> split_text(std::string_view text, std::uint64_t requested_weight);
std::vector<TextPart> split_for_budget(const TaskInput& input);
Selection select_parts(TaskKind kind, const std::vector<TextPart>& parts);

struct DocumentTaskPlan {
    std::string document_id;
    TaskKind task = TaskKind::Summarize;
    std::uint32_t context_length = 0;
    std::uint32_t estimated_tokens = 0;
    std::uint64_t chunk_count = 0;
    std::uint64_t passes = 0;
    TaskCoverage coverage;
    bool document_truncated = false;
};

// Budget, split and selection of `input` for the document `document_id`.
DocumentTaskPlan plan_task(const TaskInput& input, std::string document_id,
                           std::uint32_t estimated_tokens, bool truncated);

core::json::Json plan_json(const DocumentTaskPlan& plan);

}  // namespace sorvanel::documents::chunks
