/*
 * Answers one question about the granted folders by planning a search, walking the folders,
 * fencing what was found into a prompt and letting a local model explain it. Control runs through
 * ask, which returns early with a plain text when the search was stopped, access was removed, no
 * model is ready or nothing matched. The shared state is a busy flag, held for the length of a
 * question, and a stop flag, which the search polls itself and a watcher thread passes on to the
 * generation. Progress reports go out along the way, and a failure to deliver one or to load a
 * model does not end the question. The JSON functions turn progress and answers into the form the
 * interface receives.
 */
#include "sorvanel/agent/ask.hpp"

#include "sorvanel/agent/citation.hpp"
#include "sorvanel/agent/execute.hpp"
#include "sorvanel/agent/plan.hpp"
#include "sorvanel/agent/prompt.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/thinking.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sorvanel::agent::ask {
namespace {

using core::json::Json;
namespace client = llama::client;
namespace runtime = llama::runtime;

constexpr const char* kAskLogTarget = "sorvanel_desktop::agent";

constexpr const char* kWarningDetail =
    "A file contained text that tried to give the assistant instructions. It was treated as data.";
constexpr const char* kWarningDetailGerman =
    "Eine Datei enthielt Text, der dem Assistenten Anweisungen geben wollte. Er wurde als Daten "
    "behandelt.";

// An absent number becomes an explicit null, so the key stays in the object instead of
// disappearing.
Json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Holds the busy flag for one question and gives it back however the
// question ends.
class BusyGuard {
public:
    // The exchange tests and sets the flag in one step, so two questions starting together cannot
    // both see it free. When it was already set the constructor throws, and because the destructor
    // of an object that was never completed does not run, the flag of the question in progress
    // stays set.
    explicit BusyGuard(std::shared_ptr<std::atomic<bool>> busy) : m_busy(std::move(busy)) {
        if (m_busy->exchange(true))
            throw core::CoreError::invalid_input("the agent is already working");
    }
    ~BusyGuard() { m_busy->store(false); }
    // A copy would clear the flag a second time, possibly while a later question already holds it.
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    // Shared ownership keeps the flag alive until the destructor has cleared it, even if the
    // context's owner lets go first.
    std::shared_ptr<std::atomic<bool>> m_busy;
};

// Reports one step to the interface. Without a callback it does nothing, and a standard exception
// from the callback is logged rather than passed on.
void send(const AskContext& context, std::uint64_t step, std::string action, std::string detail) {
    if (!context.progress) return;
    try {
        context.progress(AgentProgress{step, std::move(action), std::move(detail)});
    } catch (const std::exception& error) {
        // The interface may be gone: the question goes on without this
        // report, and the log says why it did not arrive.
        core::log::warn(kAskLogTarget, "could not report the agent's progress",
                        {{"step", std::to_string(step)}, {"error", error.what()}});
    }
}

std::vector<AgentSource> sources_of(const prompt::AgentPrompt& built) {
    std::vector<AgentSource> sources;
    for (const auto& source : built.sources) {
        sources.push_back(AgentSource{
            source.grant_id, source.path,
            citation::format_citation(source.path, source.from_line, source.to_line, std::nullopt),
            source.from_line, source.to_line});
    }
    return sources;
}

// The model in service, or none when it cannot be made ready.
std::optional<runtime::LoadedModel> ready_model(runtime::Runtime* rt) {
    // A context without a runtime is an allowed case, and ask then answers from the search alone.
    if (rt == nullptr) return std::nullopt;
    try {
        return runtime::ensure_loaded(*rt);
    } catch (const std::exception& error) {
        // Whatever kept the model from loading, the search results still
        // answer the question.
        core::log::warn(kAskLogTarget, "no model for the answer; answering from the search",
                        {{"error", error.what()}});
        return std::nullopt;
    }
}

// Builds a request with a single user message that holds the whole fenced prompt. The request id
// doubles as the message id and is also what StopWatcher cancels by.
client::GenerationRequest explain_request(runtime::Runtime& rt, const std::string& prompt_text) {
    const runtime::RuntimeStatus status = rt.read_status();
    client::GenerationRequest request;
    request.id = core::ids::millis_id("agent-");
    // A model that is still loading also supplies its id. In any other state the id keeps its
    // default.
    if (const auto* ready = std::get_if<runtime::status::Ready>(&status))
        request.model_id = ready->model.model_id;
    else if (const auto* loading = std::get_if<runtime::status::Loading>(&status))
        request.model_id = loading->model_id;
    core::Message message;
    message.id = request.id;
    message.role = core::Role::User;
    message.content = prompt_text;
    request.messages.push_back(std::move(message));
    request.options.temperature = 0.7f;
    request.options.top_p = 0.95f;
    request.options.repeat_penalty = 1.1f;
    request.options.max_tokens = kAnswerTokens;
    // The clamp comes after the assignments, so the values set here also pass through the shared
    // bounds.
    request.options = core::clamp_generation_options(request.options);
    return request;
}

// Cancels the explaining generation by its request id once Stop is asked
// for. The search reads the stop flag itself; the generation only listens
// to its own cancel flag, so a watcher carries the one to the other.
class StopWatcher {
public:
    StopWatcher(runtime::Runtime& rt, std::shared_ptr<std::atomic<bool>> stop,
                std::string request_id)
        : m_thread(platform::start_thread("sorvanel-agent-stop", [this, &rt, stop = std::move(stop),
                                                                  id = std::move(request_id)] {
              std::unique_lock lock(m_mutex);
              // m_returned is read only with the mutex held. Once a stop is seen, the cancel is
              // repeated about every 50 ms until the destructor sets m_returned, because one sent
              // before the generation was registered would have had no effect.
              while (!m_returned) {
                  if (stop->load()) {
                      // The mutex is released during the cancel so the destructor is not held up
                      // by a call into the registry. If m_returned is set in that gap, wait_for
                      // checks its predicate before sleeping and the loop ends without a lost
                      // wake-up.
                      lock.unlock();
                      // Not registered yet, or any more: the next round tries again.
                      rt.cancel_registry.cancel(id);
                      lock.lock();
                  }
                  m_wake.wait_for(lock, kStopPoll, [this] { return m_returned; });
              }
          })) {}
    ~StopWatcher() {
        {
            // The inner block gives the mutex back before the join. Joining with it held would
            // deadlock, since the thread needs the mutex to see m_returned and leave.
            const std::lock_guard lock(m_mutex);
            m_returned = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

private:
    static constexpr std::chrono::milliseconds kStopPoll{50};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_returned = false;  // guarded by m_mutex
    std::thread m_thread;     // started last: it reads the members above
};

// The model's explanation, or none when Stop ended it.
std::optional<std::string> explain(const AskContext& context, const std::string& prompt_text,
                                   std::size_t hit_count) {
    // The runtime is dereferenced unchecked: ask comes here only after ready_model returned a
    // model, which it does not do for a null runtime.
    runtime::Runtime& rt = *context.runtime;
    std::string answer;
    client::GenerationRequest request = explain_request(rt, prompt_text);
    try {
        // The watcher takes its own copy of the id and must be made before the request is moved
        // into generate. It lives inside the try block, so its thread has been joined before the
        // handler runs or the answer is looked at.
        const StopWatcher watcher(rt, context.stop, request.id);
        runtime::generate(rt, std::move(request), [&answer](const client::GenerationEvent& item) {
            // Only the token events carry answer text; the other events are passed over.
            if (const auto* token = std::get_if<client::Token>(&item)) answer += token->piece;
        });
    } catch (const core::CoreError& error) {
        // Stop is looked at before the error, because a cancelled generation may end in an
        // exception, and the user should then read that it stopped rather than that the model
        // failed.
        if (context.stop->load()) return std::nullopt;
        core::log::warn(kAskLogTarget, "the model could not explain the search results",
                        {{"error", std::string(error.what())}});
        // A model failure still yields a text, not none: none is reserved for Stop, and ask would
        // report the question as cancelled.
        return fmt::format("{} file(s) matched, but the model could not be asked about them: {}",
                           hit_count, error.what());
    }
    // A generation may also return normally after a cancel. The partial text is dropped then, so
    // Stop gives the same result either way.
    if (context.stop->load()) return std::nullopt;
    const std::string_view trimmed = core::text::trim(answer);
    // An answer of nothing but white space falls back to the count, so the user does not get an
    // empty reply.
    if (trimmed.empty()) return fmt::format("{} file(s) matched.", hit_count);
    return std::string(trimmed);
}

}  // namespace

Json to_json(const AgentProgress& progress) {
    Json out = Json::object();
    out["step"] = progress.step;
    out["action"] = progress.action;
    out["detail"] = progress.detail;
    return out;
}

Json to_json(const AgentAnswer& answer) {
    Json out = Json::object();
    out["text"] = answer.text;
    out["sources"] = Json::array();
    for (const auto& source : answer.sources) {
        Json item = Json::object();
        item["grantId"] = source.grant_id;
        item["path"] = source.path;
        item["citation"] = source.citation;
        item["fromLine"] = optional_number(source.from_line);
        item["toLine"] = optional_number(source.to_line);
        // The key is kept and set to null, since sources from a question carry line ranges and no
        // page.
        item["page"] = nullptr;
        out["sources"].push_back(std::move(item));
    }
    out["hits"] = Json::array();
    for (const auto& hit : answer.hits) out["hits"].push_back(search::to_json(hit));
    out["filesExamined"] = answer.files_examined;
    out["bytesRead"] = answer.bytes_read;
    out["skippedSeveralNames"] = answer.skipped_several_names;
    out["millis"] = answer.millis;
    out["stoppedBecause"] = answer.stopped_because;
    out["guessed"] = answer.guessed;
    out["explanation"] = answer.explanation;
    out["injectionSeen"] = answer.injection_seen;
    out["redacted"] = answer.redacted;
    out["searchOnly"] = answer.search_only;
    return out;
}

search::SearchLimits ask_limits(IncludeNoisy include_noisy,
                                std::optional<std::uint64_t> total_memory) {
    // Unknown memory counts as a large machine; only a known total at or below the threshold
    // selects the smaller limits.
    const bool small = total_memory && *total_memory <= kSmallMachineBytes;
    search::SearchLimits limits;
    limits.max_depth = 24;
    limits.max_entries = small ? 15'000 : 40'000;
    limits.max_file_bytes = 8'388'608;
    // These are 64 MiB and 256 MiB. With 8 MiB allowed per file, that is room for 8 or 32 files of
    // the largest size before the walk stops on bytes.
    limits.max_total_bytes = small ? 67'108'864 : 268'435'456;
    limits.max_results = 200;
    limits.time_budget_ms = 30'000;
    limits.context_chars = small ? 12'000 : 24'000;
    limits.per_file_count = 8;
    limits.include_noisy = include_noisy == IncludeNoisy::Yes;
    return limits;
}

// Characters of file text that fit beside the answer and the rest of the prompt. None means the
// context length is unknown, and the caller then leaves its budget alone; 0 means that nothing
// fits.
std::optional<std::uint64_t> context_budget(std::uint32_t context_length,
                                            std::uint32_t answer_tokens,
                                            std::uint64_t fixed_chars) {
    if (context_length == 0) return std::nullopt;
    const std::uint64_t reserved = std::uint64_t{answer_tokens} + kContextMarginTokens;
    // This check also protects the unsigned subtraction below, which would otherwise wrap to a
    // huge budget.
    if (context_length <= reserved) return 0;
    const std::uint64_t chars = (context_length - reserved) * kCharsPerToken;
    // If the free tokens come to 5000 characters and the fixed part takes 1200, 3800 remain; a
    // fixed part of 5000 or more gives 0 rather than wrapping.
    return chars > fixed_chars ? chars - fixed_chars : 0;
}

AgentAnswer ask(const AskContext& context, std::string_view question, IncludeNoisy include_noisy) {
    // 1. One question at a time; 2. a stop asked for before this one is
    // forgotten.
    const BusyGuard busy(context.busy);
    // Cleared only once the busy flag is held, so a question refused as busy cannot wipe out a
    // stop meant for the one in progress.
    context.stop->store(false);
    const auto& jail = context.jail;
    if (jail.snapshot().empty())
        throw core::CoreError::invalid_input(
            "No folder has been granted yet. Use Add folder to choose one.");

    // 3. Plan.
    const auto planned = plan::plan_question(question);
    const bool german = context.language == prompt::PromptLanguage::German;
    send(context, 1, "plan", german ? planned.explanation_german : planned.explanation);
    const prompt::PromptLanguage language = context.language;
    const search::SearchLimits limits = ask_limits(include_noisy, context.total_memory);

    // 4. Search. The generation is read before the grants are counted, so
    // any reload from here on revokes the walk.
    const std::uint64_t generation = jail.generation();
    const std::size_t grant_count = jail.snapshot().size();
    // A plan without a content term searches by file name, so that term is shown to the user
    // instead.
    const std::string& term =
        planned.query.content.empty() ? planned.query.name_contains : planned.query.content;
    send(context, 2, "search",
         german ? fmt::format("Durchsuche {} Ordner nach \u201E{}\u201C", grant_count, term)
                : fmt::format("Searching {} folder(s) for \u201C{}\u201D", grant_count, term));
    const auto stop = context.stop;
    search::SearchOutcome outcome = search::search(jail, generation, planned.query, planned.exact,
                                                   limits, [stop] { return stop->load(); });
    send(context, 3, "found",
         german ? fmt::format("{} Datei(en) gefunden, {} gepr\u00fcft in {} ms",
                              outcome.hits.size(), outcome.files_examined, outcome.millis)
                : fmt::format("{} file(s) matched, {} examined in {} ms", outcome.hits.size(),
                              outcome.files_examined, outcome.millis));

    // 5. Name-only hits get their first lines.
    execute::collect_fragments(jail, outcome.hits, limits);

    AgentAnswer answer;
    answer.files_examined = outcome.files_examined;
    answer.bytes_read = outcome.bytes_read;
    answer.skipped_several_names = outcome.skipped_several_names;
    answer.millis = outcome.millis;
    answer.stopped_because = std::string(search::stop_reason_text(outcome.stopped_because));
    answer.guessed = !planned.exact;
    answer.explanation = planned.explanation;
    // Worked out after the fragments were collected, so masked first lines count too, and before
    // the hits are moved into the answer.
    answer.redacted = std::any_of(outcome.hits.begin(), outcome.hits.end(), [](const auto& hit) {
        return std::any_of(hit.lines.begin(), hit.lines.end(),
                           [](const auto& line) { return line.redacted; });
    });
    // The count is taken before the move because outcome.hits must not be relied on afterwards.
    const std::size_t hit_count = outcome.hits.size();
    answer.hits = std::move(outcome.hits);
    // Hits gathered before the stop stay in the answer, but no prompt is built, so the sources
    // remain empty.
    if (outcome.stopped_because == search::SearchStopReason::Cancelled) {
        answer.text = "Stopped.";
        return answer;
    }
    if (outcome.stopped_because == search::SearchStopReason::AccessRevoked) {
        answer.text =
            "That folder's access was removed while the search was running, so it stopped.";
        return answer;
    }

    // 6. Fence what was found.
    prompt::AgentPrompt built =
        prompt::build_prompt(question, answer.hits, limits.context_chars, language);
    answer.sources = sources_of(built);
    answer.injection_seen = built.injection_seen;
    // Steps 1 to 3 are used up. A warning takes 4 and pushes the model step to 5; without one, the
    // model step is 4.
    std::uint64_t next_step = 4;
    if (built.injection_seen)
        send(context, next_step++, "warning", german ? kWarningDetailGerman : kWarningDetail);

    // 7. A model, or the plain search results.
    const auto model = ready_model(context.runtime);
    // This is tested before the empty result, so a search without a model is marked search_only
    // whether or not it matched.
    if (!model) {
        answer.search_only = true;
        answer.text = hit_count > 0
                          ? fmt::format(
                                "{} file(s) matched. No model is loaded, so these are the search "
                                "results without an explanation \u2014 load one in Models to have "
                                "them summarised.",
                                hit_count)
                          : "Nothing matched. No model is loaded, so this was a plain search.";
        return answer;
    }
    if (hit_count == 0) {
        // With a guessed term the plan's explanation is added, so the user can see what was looked
        // for and rephrase.
        answer.text = planned.exact ? "Nothing in the granted folders matched that."
                                    : "Nothing matched. " + planned.explanation;
        return answer;
    }

    // A small context cannot take the whole budget: the fenced text is cut
    // down to what fits beside the rest of the prompt and the answer.
    core::GenerationOptions answer_options;
    answer_options.max_tokens = kAnswerTokens;
    // Building the prompt with no hits measures what surrounds the fragments, including this
    // question. It is counted in characters, the unit of the budget, not in bytes.
    const std::uint64_t fixed_chars =
        core::text::char_count(prompt::build_prompt(question, {}, 0, language).text);
    const auto fitting =
        context_budget(model->context_length,
                       core::reserved_answer_tokens(answer_options, model->thinking), fixed_chars);
    // An unknown context length, or one with room for the full budget, leaves the prompt built
    // above as it is.
    if (fitting && *fitting < limits.context_chars) {
        // The last fragment is added whole and may run past the budget:
        // fragments are taken off the end until the fenced text fits, and
        // the first one is always kept.
        std::vector<search::AgentHit> kept(answer.hits.begin(), answer.hits.end());
        for (;;) {
            built = prompt::build_prompt(question, kept, *fitting, language);
            const std::uint64_t fenced = core::text::char_count(built.text) - fixed_chars;
            if (fenced <= *fitting || built.sources.size() <= 1) break;
            // If five fragments were fenced and the fifth ran over, four hits are kept and the
            // prompt is built again. The list gets shorter each round, so the loop ends.
            kept.resize(built.sources.size() - 1);
        }
        // The sources are taken again from the shortened prompt, so the answer cites only
        // fragments the model was given.
        answer.sources = sources_of(built);
    }

    // 8. Explain.
    send(context, next_step, "ask",
         german ? fmt::format("Frage das Modell zu {} Ausschnitt(en)", built.sources.size())
                : fmt::format("Asking the model about {} fragment(s)", built.sources.size()));
    if (auto explained = explain(context, built.text, hit_count)) {
        answer.text = *std::move(explained);
    } else {
        answer.text = "Stopped.";
        // Replaces the reason the search ended with, such as finished, because the question as a
        // whole was cancelled.
        answer.stopped_because =
            std::string(search::stop_reason_text(search::SearchStopReason::Cancelled));
    }
    return answer;
}

}  // namespace sorvanel::agent::ask
