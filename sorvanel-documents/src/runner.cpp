/*
 * Runs a document task against a text generator that is passed in as a function. run_task splits
 * the input into parts, picks the ones the task kind covers, splits those further when a token
 * counter is at hand, and sends one prompt per pass. The answers are joined in document order,
 * except that two or more summaries go through one last prompt that makes a single text of them.
 * Cancelling is asked about before each pass and after each generation, and it returns an outcome
 * with what was finished; failures leave as exceptions.
 */
#include "sorvanel/documents/runner.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/prompts.hpp"
#include "sorvanel/llama/generation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace sorvanel::documents::task {
namespace {

namespace client = llama::client;

inline constexpr const char* kLogTarget = "sorvanel_documents::task";
// Room for the "Part N: " label and the blank line around each summary.
inline constexpr std::uint32_t kTokensPerSummary = 4;
// One character outside ASCII, so it weighs 2 in chunks::text_weight; fit_summaries keeps that
// much free when it cuts.
constexpr std::string_view kEllipsis = "\u2026";

// The text grows piece by piece while the model generates. The finish reason stays Stop until a
// Done event sets it, and check_complete reads it afterwards.
struct PartAnswer {
    std::string text;
    client::FinishReason finish = client::FinishReason::Stop;
};
// A value of its own rather than an exception, so that run_task can return the finished passes on
// a cancel while errors still leave by throw.
struct PartCancelled {};
using PartResult = std::variant<PartAnswer, PartCancelled>;

// The separator goes between texts only, so one answer comes back unchanged and an empty list, as
// after a cancel before the first answer, gives an empty string.
std::string join_blank_lines(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out.append("\n\n");
        out.append(texts[i]);
    }
    return out;
}

// Throws the generation's error unless the run was cancelled meanwhile.
PartResult generate_part(const Generator& generate, const TaskInput& input,
                         const TaskPrompt& prompt, const std::string& request_id,
                         const RunHooks& hooks, Streaming streaming) {
    // Recorded before generate is called, so the hook already has the id while the model is
    // working.
    hooks.record_generation_id(request_id);
    client::GenerationRequest request;
    request.id = request_id;
    request.model_id = input.model_id.value_or("");
    core::Message message;
    message.id = request_id;
    // Each request is a conversation of one message under one id: no pass sees the prompts or
    // answers of the passes before it.
    message.conversation_id = request_id;
    message.role = core::Role::User;
    message.content = prompt.user;
    message.created_at = 0;
    request.messages.push_back(std::move(message));
    request.system_prompt = prompt.system;
    request.options.temperature = 0.2f;
    request.options.top_p = 0.95f;
    request.options.repeat_penalty = 1.1f;
    // The budget can be 0 tokens when the context is smaller than the fixed parts of the prompt,
    // so the request asks for at least one.
    request.options.max_tokens =
        std::max<std::uint32_t>(chunks::token_budget(input).output_tokens, 1);

    PartAnswer answer;
    // Held back instead of passed on at once, because the cancel check has to come first. Only a
    // CoreError is held; any other exception leaves at once.
    std::optional<core::CoreError> failure;
    try {
        // The sink refers to locals of this function, so a generator must not call it after it has
        // returned.
        generate(std::move(request), [&](client::GenerationEvent item) {
            if (auto* token = std::get_if<client::Token>(&item)) {
                answer.text += token->piece;
                // The piece joins the answer in either mode; Streaming decides only whether the
                // progress hook hears of it.
                if (streaming == Streaming::On) hooks.progress(TokenProgress{token->piece});
            } else if (auto* done = std::get_if<client::Done>(&item)) {
                answer.finish = done->finish;
            }
        });
    } catch (const core::CoreError& error) {
        failure = error;
    }
    // A cancel that came in while the answer was finishing still wins: the
    // user asked to stop, so a finished answer is not reported.
    if (hooks.is_cancelled()) return PartCancelled{};
    if (failure) throw *failure;
    // An answer of nothing but white space counts as a failure, which ends the whole run, so no
    // blank entry gets into the joined text or the reduce prompt.
    if (core::text::trim(answer.text).empty()) {
        throw core::CoreError::runtime("the model produced no text for this document");
    }
    return answer;
}

// An answer cut at its token limit is incomplete: a translation missing its
// end would pass for a whole one, so it fails; a shortened summary or answer
// is still of use, so it is only logged.
void check_complete(const PartAnswer& answer, const TaskInput& input, std::uint64_t pass,
                    std::uint64_t total) {
    if (answer.finish != client::FinishReason::Length) return;
    if (input.kind == TaskKind::Translate) {
        throw core::CoreError::runtime(fmt::format(
            "the translation of part {} of {} was cut off at the model's answer limit; load the "
            "model with a larger context and try again",
            pass, total));
    }
    core::log::warn(kLogTarget, "a document answer was cut off at its token limit",
                    {{"task", task_kind_name(input.kind)}, {"pass", pass}, {"total", total}});
}

// Each summary cut to its share of the room left for the reduce prompt.
std::vector<std::string> fit_summaries(std::vector<std::string> summaries, const TaskInput& input) {
    // The reduce prompt built with no summaries is the wording that is there in any case; its
    // estimate is taken off the context first.
    const TaskPrompt fixed = reduce_prompt(input.name, {}, input.ui_language);
    // Must not be 0, since the budget is divided by it below; run_task calls this with two
    // summaries or more.
    const std::uint32_t k = static_cast<std::uint32_t>(summaries.size());
    const std::uint32_t overhead = core::saturating_add(
        chunks::token_budget(input).output_tokens, chunks::estimate_tokens(fixed.system),
        chunks::estimate_tokens(fixed.user), core::saturating_mul(kTokensPerSummary, k),
        chunks::kTemplateTokens, chunks::reasoning_allowance(input.thinking));
    // Saturating, so a context smaller than the overhead leaves 0 instead of wrapping round to a
    // huge number.
    const std::uint64_t available = core::saturating_sub(input.context_length, overhead);
    // Estimates count four units of weight as one token, so the room is turned into weight and
    // compared without rounding each summary.
    const std::uint64_t weight_budget = 4 * available;
    std::uint64_t total = 0;
    for (const std::string& summary : summaries) total += chunks::text_weight(summary);
    if (total <= weight_budget) return summaries;

    // Equal shares: with 1,000 tokens available and three summaries, the budget is 4,000 and each
    // may weigh 1,333. A shorter summary stays whole, and what it leaves unused is not handed to
    // the others.
    const std::uint64_t limit = weight_budget / k;
    for (std::string& summary : summaries) {
        if (chunks::text_weight(summary) <= limit) continue;
        std::uint64_t kept = 0;
        std::size_t at = 0;
        std::size_t end = 0;
        while (at < summary.size()) {
            const std::uint64_t weight = core::text::next_char(summary, at) < 0x80 ? 1 : 2;
            // The 2 is the weight of the ellipsis. With a limit of 10, ASCII text keeps 8
            // characters and the ellipsis brings it to 10; with a limit below 3 nothing is kept
            // but the ellipsis.
            if (kept + weight + 2 > limit) break;
            kept += weight;
            // next_char has moved at past the character, so end is always a character boundary and
            // the resize cannot cut a UTF-8 sequence in two.
            end = at;
        }
        summary.resize(end);
        summary.append(kEllipsis);
    }
    return summaries;
}

// The summaries cut by a quarter at a time until the reduce prompt,
// measured, fits beside its answer; a server that cannot count leaves them.
std::vector<std::string> shorten_to_fit(std::vector<std::string> summaries, const TaskInput& input,
                                        const TokenCounter& count_tokens) {
    // Depends on the input alone, not on the summaries, so it is worked out once for all rounds.
    const std::uint32_t reserved =
        core::saturating_add(chunks::token_budget(input).output_tokens, chunks::kTemplateTokens,
                             chunks::reasoning_allowance(input.thinking));
    try {
        // The bound ends the loop whatever the counter says. 1,000 characters become 750, 562, 421
        // and so on, about a hundredth of the length after 16 rounds.
        for (int round = 0; round < 16; ++round) {
            const TaskPrompt prompt = reduce_prompt(input.name, summaries, input.ui_language);
            const std::uint32_t used = core::saturating_add(count_tokens(prompt.system),
                                                            count_tokens(prompt.user), reserved);
            if (used <= input.context_length) break;
            for (std::string& summary : summaries) {
                // Counted in characters, not bytes, so the cut falls between characters. The
                // division rounds down: a summary of one character becomes empty.
                const std::size_t chars = core::text::char_count(summary);
                summary = std::string(core::text::take_chars(summary, chars * 3 / 4));
            }
        }
    } catch (const core::CoreError& error) {
        // The summaries are changed in place, so cuts from rounds before the failure stay.
        core::log::warn(kLogTarget, "the summaries could not be measured",
                        {{"error", std::string(error.what())}});
    }
    return summaries;
}

// How many parts one selected part may become at most when measured.
constexpr std::size_t kMaxMeasuredSplits = 64;

// Declared ahead of its definition because measured_passes calls it.
std::vector<std::string> split_to_fit(const TaskInput& input, std::vector<std::string> passes,
                                      const TokenCounter& count_tokens);

// The texts of the passes: the selected parts, each split further until its
// prompt, measured by the model's own tokenizer, fits the context beside the
// answer, the template and any reasoning. A part that cannot be split more
// goes as it is, and the server's answer says what did not fit.
std::vector<std::string> measured_passes(const TaskInput& input,
                                         const std::vector<chunks::TextPart>& parts,
                                         const chunks::Selection& selection,
                                         const TokenCounter& count_tokens) {
    std::vector<std::string> passes;
    // Positions count from 0 into parts, unlike TextPart::index, which counts from 1. The texts
    // are copied, so parts stays whole for the fallback below.
    for (const std::size_t position : selection.positions) passes.push_back(parts[position].text);
    if (!count_tokens) return passes;
    try {
        return split_to_fit(input, std::move(passes), count_tokens);
    } catch (const core::CoreError& error) {
        // A server that cannot count leaves the estimate's parts.
        core::log::warn(kLogTarget, "the document parts could not be measured",
                        {{"error", std::string(error.what())}});
        // passes was moved into the call that threw, so it is filled again from parts.
        passes.clear();
        for (const std::size_t position : selection.positions)
            passes.push_back(parts[position].text);
        return passes;
    }
}

// Each pass has its own stack of pending pieces. The top piece is either kept or replaced by its
// halves, and the output follows the order of the document.
std::vector<std::string> split_to_fit(const TaskInput& input, std::vector<std::string> passes,
                                      const TokenCounter& count_tokens) {
    const std::uint32_t reserved =
        core::saturating_add(chunks::token_budget(input).output_tokens, chunks::kTemplateTokens,
                             chunks::reasoning_allowance(input.thinking));
    // The real number of passes is not known until the splitting is over, so the prompt is
    // measured with numbers at least as long as the real ones.
    const auto fits = [&](const std::string& text) {
        // The widest position note a run of this many passes can carry.
        const PartPosition position{kMaxMeasuredSplits * chunks::kMaxPasses,
                                    kMaxMeasuredSplits * chunks::kMaxPasses};
        const TaskPrompt prompt =
            part_prompt(input.kind, input.name, text, input.input, input.ui_language, position);
        const std::uint32_t used =
            core::saturating_add(count_tokens(prompt.system), count_tokens(prompt.user), reserved);
        return used <= input.context_length;
    };
    std::vector<std::string> measured;
    for (std::string& pass : passes) {
        std::vector<std::string> pending{std::move(pass)};
        std::size_t made = 0;
        while (!pending.empty()) {
            std::string text = std::move(pending.back());
            pending.pop_back();
            const std::uint64_t weight = chunks::text_weight(text);
            // The sum is the number of pieces this pass stands at: those made, those pending and
            // this one. fits comes last because it builds a prompt and counts tokens twice, which
            // the two cheap tests can spare.
            if (made + pending.size() + 1 >= kMaxMeasuredSplits ||
                weight <= chunks::kMinPartWeight || fits(text)) {
                measured.push_back(std::move(text));
                ++made;
                continue;
            }
            // May give more than two pieces: three paragraphs of weight 300 weigh 904 with their
            // separators, the limit is 452, and no two of them fit together.
            auto halves = chunks::split_text(text, (weight + 1) / 2);
            // Pushing a piece back that did not get smaller would repeat the same step, so it is
            // kept as it is.
            if (halves.size() < 2) {
                measured.push_back(std::move(text));
                ++made;
                continue;
            }
            // Taken from the back: the first half is worked on first.
            for (auto it = halves.rbegin(); it != halves.rend(); ++it)
                pending.push_back(std::move(it->text));
        }
    }
    return measured;
}

}  // namespace

// The function holds a reference, so the runtime must outlive it; the same goes for
// runtime_generator.
TokenCounter runtime_token_counter(llama::runtime::Runtime& runtime) {
    return
        [&runtime](std::string_view text) { return llama::runtime::count_tokens(runtime, text); };
}

Generator runtime_generator(llama::runtime::Runtime& runtime) {
    return [&runtime](client::GenerationRequest request, const client::EventSink& sink) {
        return llama::runtime::generate(runtime, std::move(request), sink);
    };
}

// Only the Ready state carries a model, so every other state ends in the same error.
std::uint32_t context_length_or_error(const llama::runtime::RuntimeStatus& status) {
    if (const auto* ready = std::get_if<llama::runtime::status::Ready>(&status)) {
        return ready->model.context_length;
    }
    throw core::CoreError::runtime("no model is loaded, so Sorvanel cannot work on a document yet");
}

// White space alone counts as no input. A summary needs none, so for that kind a blank input
// passes.
void check_task_input(TaskKind kind, std::string_view input) {
    if (!core::text::trim(input).empty()) return;
    if (kind == TaskKind::Ask) {
        throw core::CoreError::invalid_input("type a question about the document first");
    }
    if (kind == TaskKind::Translate) {
        throw core::CoreError::invalid_input("choose a language to translate into first");
    }
}

TaskOutcome run_task(const Generator& generate, const TaskInput& input, const std::string& run_id,
                     const RunHooks& hooks) {
    const std::vector<chunks::TextPart> parts = chunks::split_for_budget(input);
    if (parts.empty()) {
        throw core::CoreError::invalid_input(
            fmt::format("{} holds no text to work with", input.name));
    }
    check_task_input(input.kind, input.input);
    const chunks::Selection selection = chunks::select_parts(input.kind, parts);

    TaskOutcome outcome;
    // Coverage speaks of the selected parts, not of passes: one part that measuring splits in two
    // still counts as one here, while progress counts to two.
    outcome.coverage = selection.coverage;
    // A file's name is outside text as much as its content.
    outcome.looks_like_injection =
        looks_like_injection(input.text) || looks_like_injection(input.name);

    const std::vector<std::string> passes =
        measured_passes(input, parts, selection, hooks.count_tokens);
    const std::uint64_t total = passes.size();
    // With a single pass its tokens are the final text. With several they would be pieces of an
    // unfinished result, so only the pass numbers are reported, and a summary streams its reduce
    // pass.
    const Streaming streaming = total == 1 ? Streaming::On : Streaming::Off;
    std::vector<std::string> answers;
    for (std::uint64_t pass = 1; pass <= total; ++pass) {
        // Reads answers when it is called, so it returns the passes finished by then; text of the
        // pass that was stopped is left out.
        const auto cancelled = [&] {
            outcome.text = join_blank_lines(answers);
            outcome.cancelled = true;
            return outcome;
        };
        if (hooks.is_cancelled()) return cancelled();
        hooks.progress(PassProgress{pass, total});
        const TaskPrompt prompt = part_prompt(input.kind, input.name, passes[pass - 1], input.input,
                                              input.ui_language, PartPosition{pass, total});
        // Once set by one prompt, the flag stays set for the whole run.
        outcome.fence_was_escaped = outcome.fence_was_escaped || prompt.fence_was_escaped;
        // Passes count from 1 but ids from 0: a run "r" of two summaries uses "r-0", "r-1" and
        // then "r-reduce".
        const PartResult result = generate_part(
            generate, input, prompt, fmt::format("{}-{}", run_id, pass - 1), hooks, streaming);
        const auto* answer = std::get_if<PartAnswer>(&result);
        if (answer == nullptr) return cancelled();
        check_complete(*answer, input, pass, total);
        answers.push_back(answer->text);
    }

    // A single answer is already the summary and needs no further pass.
    if (input.kind == TaskKind::Summarize && answers.size() >= 2) {
        // Cut by estimate first, then by measured tokens if there is a counter. This moves answers
        // away, so the cancelled helper must not be used from here on.
        std::vector<std::string> summaries = fit_summaries(std::move(answers), input);
        if (hooks.count_tokens)
            summaries = shorten_to_fit(std::move(summaries), input, hooks.count_tokens);
        const TaskPrompt prompt = reduce_prompt(input.name, summaries, input.ui_language);
        outcome.fence_was_escaped = outcome.fence_was_escaped || prompt.fence_was_escaped;
        const PartResult result =
            generate_part(generate, input, prompt, run_id + "-reduce", hooks, Streaming::On);
        const auto* answer = std::get_if<PartAnswer>(&result);
        if (answer == nullptr) {
            outcome.text = join_blank_lines(summaries);
            outcome.cancelled = true;
            return outcome;
        }
        // The reduce pass counts as one more: after 8 passes it is logged as 9 of 9.
        check_complete(*answer, input, total + 1, total + 1);
        outcome.text = answer->text;
        return outcome;
    }
    outcome.text = join_blank_lines(answers);
    return outcome;
}

}  // namespace sorvanel::documents::task
