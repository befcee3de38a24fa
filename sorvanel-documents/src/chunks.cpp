/*
 * Divides a document into parts meant to fit a model's context, picks the parts a task will work
 * on, and reports how much of the document they cover. token_budget measures the prompt with no
 * document text in it and shares the remaining context between input and answer; split_for_budget
 * turns the input share into a weight limit for split_text; select_parts then chooses positions,
 * and plan_task gathers the figures that plan_json writes out. Sizes are estimates from character
 * weights, with no tokenizer involved. The functions keep no state between calls.
 */
#include "sorvanel/documents/chunks.hpp"

#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/prompts.hpp"

#include <algorithm>
#include <limits>

namespace sorvanel::documents {

// parse_task_kind accepts exactly these strings and plan_json writes them, so a changed name
// changes both.
std::string_view task_kind_name(TaskKind kind) {
    switch (kind) {
        case TaskKind::Summarize:
            return "summarize";
        case TaskKind::Ask:
            return "ask";
        case TaskKind::Translate:
            return "translate";
    }
    // Reached only by a value outside the enumerators, such as a bad cast.
    return "summarize";
}

// Compares against task_kind_name, so the two directions cannot drift apart. The match is exact,
// case included; a new kind must be added to this list to be recognised.
std::optional<TaskKind> parse_task_kind(std::string_view name) {
    for (const TaskKind kind : {TaskKind::Summarize, TaskKind::Ask, TaskKind::Translate}) {
        if (task_kind_name(kind) == name) return kind;
    }
    return std::nullopt;
}

}  // namespace sorvanel::documents

namespace sorvanel::documents::chunks {
namespace {

using core::json::Json;

// ASCII weighs 1 and any other character 2, since text outside ASCII tends to need more tokens per
// character.
std::uint64_t char_weight(char32_t c) { return c < 0x80 ? 1 : 2; }

// Splits at every occurrence of `separator`, trims each piece and drops the
// pieces left empty.
std::vector<std::string_view> trimmed_pieces(std::string_view text, std::string_view separator) {
    // The pieces are views into `text`, which must outlive them.
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        const std::string_view piece = core::text::trim(
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        from = at + separator.size();
    }
    return pieces;
}

// `separator` is what goes before the piece when it joins text already in a part; a piece that
// opens a part drops it.
struct Piece {
    std::string_view text;
    std::string_view separator;
};

// A line heavier than the limit, cut into runs that each weigh at most it.
void add_runs(std::vector<Piece>& pieces, std::string_view line, std::string_view separator,
              std::uint64_t limit) {
    std::size_t run_start = 0;
    std::uint64_t run_weight = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t char_start = at;
        // next_char moves `at` on, so the start was saved first: a cut falls before this character
        // and never inside its bytes.
        const std::uint64_t weight = char_weight(core::text::next_char(line, at));
        // The run_weight test keeps an empty run from being pushed. The character that overflows
        // opens the next run, so two neighbouring runs of a line can never fit together in one
        // part.
        if (run_weight > 0 && run_weight + weight > limit) {
            pieces.push_back({line.substr(run_start, char_start - run_start), separator});
            run_start = char_start;
            run_weight = 0;
        }
        run_weight += weight;
    }
    if (run_start < line.size()) pieces.push_back({line.substr(run_start), separator});
}

// Share of the characters held by the first `used` parts, counted in characters and not in weight:
// parts of 10, 30 and 60 with `used` 1 give 0.1.
float chars_fraction(const std::vector<TextPart>& parts, std::size_t used) {
    std::uint64_t chosen = 0;
    std::uint64_t all = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::uint64_t count = core::text::char_count(parts[i].text);
        all += count;
        if (i < used) chosen += count;
    }
    if (all == 0) return 0.0f;
    return std::min(1.0f, static_cast<float>(chosen) / static_cast<float>(all));
}

}  // namespace

std::uint64_t text_weight(std::string_view text) {
    std::uint64_t weight = 0;
    std::size_t at = 0;
    while (at < text.size()) weight += char_weight(core::text::next_char(text, at));
    return weight;
}

std::uint32_t estimate_tokens(std::string_view text) {
    // Four weight units make one token, rounded up: weight 5 gives (5 + 3) / 4 = 2, and an empty
    // text gives 0.
    const std::uint64_t tokens = (text_weight(text) + 3) / 4;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

Json coverage_json(const TaskCoverage& coverage) {
    return std::visit(core::Overloaded{
                          [](const CompleteCoverage& c) {
                              return Json{{"coverage", "complete"}, {"chunks", c.chunks}};
                          },
                          [](const MultiPassCoverage& c) {
                              return Json{{"coverage", "multi_pass"}, {"chunks", c.chunks}};
                          },
                          [](const PartialCoverage& c) {
                              return Json{{"coverage", "partial"},
                                          {"chunks_used", c.chunks_used},
                                          {"chunks_total", c.chunks_total},
                                          {"fraction", core::json::f32(c.fraction)}};
                          },
                      },
                      coverage);
}

std::string coverage_key(const TaskCoverage& coverage) {
    return std::visit(core::Overloaded{
                          [](const CompleteCoverage&) { return "documents.coverage.complete"; },
                          [](const MultiPassCoverage&) { return "documents.coverage.multi_pass"; },
                          [](const PartialCoverage&) { return "documents.coverage.partial"; },
                      },
                      coverage);
}

std::uint32_t reasoning_allowance(core::ThinkingMode mode) {
    core::GenerationOptions options;
    // With no answer tokens asked for, what is reserved is the reasoning share alone.
    options.max_tokens = 0;
    return core::reserved_answer_tokens(options, mode);
}

TokenBudget token_budget(const TaskInput& input) {
    // The number of parts depends on this budget and is not known yet, so a sample position stands
    // in to have its wording counted too.
    const task::TaskPrompt prompt = task::part_prompt(input.kind, input.name, "", input.input,
                                                      input.ui_language, task::PartPosition{8, 8});
    std::uint32_t overhead =
        core::saturating_add(estimate_tokens(prompt.system), estimate_tokens(prompt.user));
    overhead = core::saturating_add(overhead, kTemplateTokens);
    // The runtime adds the reasoning allowance to every answer's limit, so
    // without this the prompt and the answer together could outgrow the
    // context.
    overhead = core::saturating_add(overhead, reasoning_allowance(input.thinking));
    // A context smaller than the overhead gives 0 here, and so two budgets of 0, instead of
    // wrapping round.
    const std::uint32_t available = core::saturating_sub(input.context_length, overhead);
    TokenBudget budget;
    // A translation is given more room than its source: 1000 available tokens become 400 in and
    // 600 out. The other kinds give the answer at most half, capped, and the rest goes to the
    // document.
    if (input.kind == TaskKind::Translate) {
        budget.input_tokens =
            static_cast<std::uint32_t>(2 * static_cast<std::uint64_t>(available) / 5);
        budget.output_tokens = available - budget.input_tokens;
    } else {
        budget.output_tokens = std::min(available / 2, kMaxSummaryTokens);
        budget.input_tokens = available - budget.output_tokens;
    }
    return budget;
}

// Blank text gives no parts. Otherwise parts are numbered from 1 in document order, and each
// weighs at most the limit.
std::vector<TextPart> split_text(std::string_view text, std::uint64_t requested_weight) {
    std::vector<TextPart> parts;
    if (core::text::trim(text).empty()) return parts;
    // The floor keeps a budget of 0 from cutting the text into single characters.
    const std::uint64_t limit = std::max(requested_weight, kMinPartWeight);
    if (text_weight(text) <= limit) {
        parts.push_back(TextPart{std::string(text), 1, estimate_tokens(text)});
        return parts;
    }

    std::vector<std::string_view> blocks = trimmed_pieces(text, "\n\n");
    // Without blank lines there is only one block, so each line becomes a block of its own.
    if (blocks.size() < 2) blocks = trimmed_pieces(text, "\n");

    std::vector<Piece> pieces;
    for (const std::string_view block : blocks) {
        if (text_weight(block) <= limit) {
            pieces.push_back({block, "\n\n"});
            continue;
        }
        bool first = true;
        for (const std::string_view line : trimmed_pieces(block, "\n")) {
            // The first line keeps the blank line that set its block apart from the one before;
            // later lines need only a newline.
            const std::string_view separator = first ? "\n\n" : "\n";
            first = false;
            if (text_weight(line) <= limit) {
                pieces.push_back({line, separator});
            } else {
                add_runs(pieces, line, separator, limit);
            }
        }
    }

    std::vector<std::string> texts;
    std::string current;
    std::uint64_t weight = 0;
    for (const Piece& piece : pieces) {
        const std::uint64_t piece_weight = text_weight(piece.text);
        // Separators are ASCII newlines, so their size is also their weight. With a limit of 10, a
        // part of 5 plus a separator of 2 and a piece of 4 makes 11, and the piece starts a new
        // part.
        if (!current.empty() && weight + piece.separator.size() + piece_weight > limit) {
            texts.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is emptied before reuse.
            current.clear();
            weight = 0;
        }
        if (!current.empty()) {
            current.append(piece.separator);
            weight += piece.separator.size();
        }
        current.append(piece.text);
        weight += piece_weight;
    }
    if (!core::text::trim(current).empty()) texts.push_back(std::move(current));

    for (std::string& part : texts) {
        if (core::text::trim(part).empty()) continue;
        // Estimated before the move below empties `part`.
        const std::uint32_t tokens = estimate_tokens(part);
        parts.push_back(TextPart{std::move(part), parts.size() + 1, tokens});
    }
    return parts;
}

std::vector<TextPart> split_for_budget(const TaskInput& input) {
    // Reverses the estimate of four weight units per token: 1000 input tokens allow a weight of
    // 4000. The product is taken in 64 bits so that it cannot wrap.
    return split_text(input.text, 4 * static_cast<std::uint64_t>(token_budget(input).input_tokens));
}

// Positions count from 0, unlike the part numbers. No parts at all still counts as complete, with
// 0 chunks.
Selection select_parts(TaskKind kind, const std::vector<TextPart>& parts) {
    const std::size_t n = parts.size();
    Selection selection;
    if (n <= 1) {
        if (n == 1) selection.positions.push_back(0);
        selection.coverage = CompleteCoverage{n};
        return selection;
    }
    // A question over several parts selects just the first, so its coverage is partial.
    if (kind == TaskKind::Ask) {
        selection.positions.push_back(0);
        selection.coverage = PartialCoverage{1, n, chars_fraction(parts, 1)};
        return selection;
    }
    // Parts beyond kMaxPasses are left out from the end, which turns multi-pass coverage into
    // partial.
    const std::size_t used = std::min(n, kMaxPasses);
    for (std::size_t i = 0; i < used; ++i) selection.positions.push_back(i);
    if (used == n) {
        selection.coverage = MultiPassCoverage{n};
    } else {
        selection.coverage = PartialCoverage{used, n, chars_fraction(parts, used)};
    }
    return selection;
}

// Generates nothing. chunk_count covers all parts and passes only the chosen ones: a question over
// 5 parts gives 5 and 1. The token estimate and the truncation flag are the caller's, passed
// through unchanged.
DocumentTaskPlan plan_task(const TaskInput& input, std::string document_id,
                           std::uint32_t estimated_tokens, bool truncated) {
    const std::vector<TextPart> parts = split_for_budget(input);
    Selection selection = select_parts(input.kind, parts);
    DocumentTaskPlan plan;
    plan.document_id = std::move(document_id);
    plan.task = input.kind;
    plan.context_length = input.context_length;
    plan.estimated_tokens = estimated_tokens;
    plan.chunk_count = parts.size();
    plan.passes = selection.positions.size();
    plan.coverage = selection.coverage;
    plan.document_truncated = truncated;
    return plan;
}

Json plan_json(const DocumentTaskPlan& plan) {
    Json out = Json::object();
    out["document_id"] = plan.document_id;
    out["task"] = task_kind_name(plan.task);
    out["context_length"] = plan.context_length;
    out["estimated_tokens"] = plan.estimated_tokens;
    out["chunk_count"] = plan.chunk_count;
    out["passes"] = plan.passes;
    out["coverage"] = coverage_json(plan.coverage);
    out["coverage_key"] = coverage_key(plan.coverage);
    out["document_truncated"] = plan.document_truncated;
    return out;
}

}  // namespace sorvanel::documents::chunks
