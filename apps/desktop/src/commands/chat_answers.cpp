/*
 * Turns a conversation's stored history into an answer written on a detached thread.
 * claim_conversation marks the conversation in the shared answering set and yields an AnswerGuard;
 * start_answer fits the history to the model's context and moves the guard, the request and shared
 * handles into an AnswerContext. On the thread, on_answer_stream forwards events and gathers the
 * text, finish_answer stores it and reports the end, and run_answer then releases the guard. The
 * caller gets an AnswerStart holding either a request id or the reason why nothing started.
 */
#include "commands/chat_answers.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/thinking.hpp"
#include "sorvanel/llama/chat_client.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/platform/thread_name.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;
namespace client = llama::client;
namespace runtime = llama::runtime;

inline constexpr const char* kLogTarget = "sorvanel_desktop::commands";
// Used when the running server's context is not known.
inline constexpr std::uint32_t kFallbackContext = 2048;

// The three keys that the chat events built here have in common; callers add the fields of their
// own kind.
Json base_event(std::string_view kind, const std::string& conversation_id,
                const std::string& request_id) {
    Json event = Json::object();
    event["kind"] = kind;
    event["conversation_id"] = conversation_id;
    event["request_id"] = request_id;
    return event;
}

void emit_chat_event(const AppHandle& app, const Json& event) { app.emit(EventName::Chat, event); }

void emit_failed(const AppHandle& app, const std::string& conversation_id,
                 const std::string& request_id, const core::CommandError& error) {
    Json event = base_event("failed", conversation_id, request_id);
    event["code"] = error.code;
    event["message"] = error.message;
    emit_chat_event(app, event);
}

// There is no default case, so a compiler can point out an enumerator that is added but not
// mapped. The return after the switch covers a value outside the enumerators.
core::StopReason stop_reason_of(client::FinishReason finish) {
    switch (finish) {
        case client::FinishReason::Length:
            return core::StopReason::MaxTokens;
        case client::FinishReason::Abort:
            return core::StopReason::Cancelled;
        case client::FinishReason::Stop:
            return core::StopReason::EndOfTurn;
    }
    return core::StopReason::EndOfTurn;
}

Json stats_json(const client::GenerationOutcome& outcome) {
    Json stats = Json::object();
    stats["prompt_tokens"] = outcome.prompt_tokens;
    stats["completion_tokens"] = outcome.completion_tokens;
    stats["first_token_ms"] = outcome.first_token_ms;
    stats["total_ms"] = outcome.total_ms;
    return stats;
}

// Completion tokens over the time after the first token; none when either
// is zero.
Json tokens_per_second(const client::GenerationOutcome& outcome) {
    // Checked before the subtraction, so the divisor below is above zero. With 120 completion
    // tokens, a first token at 500 ms and a total of 2500 ms, the span is 2.0 seconds and the
    // result 60.0; with both times at 500 ms the result is null.
    if (outcome.total_ms <= outcome.first_token_ms || outcome.completion_tokens == 0) {
        return nullptr;
    }
    const double seconds = static_cast<double>(outcome.total_ms - outcome.first_token_ms) / 1000.0;
    return static_cast<double>(outcome.completion_tokens) / seconds;
}

// Everything the answer thread owns.
struct AnswerContext {
    AppHandle app;
    // Runtime and storage are held by shared ownership because the thread is detached and can
    // outlast the command that started it.
    std::shared_ptr<runtime::Runtime> runtime;
    std::shared_ptr<storage::Storage> storage;
    client::GenerationRequest request;
    std::string conversation_id;
    std::string request_id;
    // Keeps the conversation marked for as long as the context lives, unless run_answer releases
    // it earlier.
    AnswerGuard guard;
    // Gathers token pieces only. Reasoning is streamed to the interface but not added here, so it
    // is not stored with the message.
    std::string answer;
    // Stands unless a Done event brings another reason.
    core::StopReason stop_reason = core::StopReason::EndOfTurn;
};

// Handles one generation event. Started, Token and Reasoning are passed on at once, while Done
// only records the stop reason: the "finished" event has to wait until finish_answer has stored
// the message.
void on_answer_stream(AnswerContext& context, const client::GenerationEvent& item) {
    std::visit(
        core::Overloaded{
            [&](const client::Started& started) {
                emit_chat_event(context.app,
                                base_event("started", context.conversation_id, started.request_id));
            },
            [&](const client::Token& token) {
                context.answer += token.piece;
                Json event = base_event("token", context.conversation_id, token.request_id);
                event["text"] = token.piece;
                emit_chat_event(context.app, event);
            },
            [&](const client::Reasoning& reasoning) {
                Json event = base_event("reasoning", context.conversation_id, reasoning.request_id);
                event["text"] = reasoning.piece;
                emit_chat_event(context.app, event);
            },
            [&](const client::Done& done) { context.stop_reason = stop_reason_of(done.finish); },
            // The failure reaches the thread as generate's error.
            [](const client::Failed&) {},
        },
        item);
}

// Generates, stores and reports; the final event always goes out before
// the conversation is freed.
void finish_answer(AnswerContext& context) {
    client::GenerationOutcome outcome;
    try {
        // The callback borrows the context by reference, and the code below reads the answer and
        // the stop reason from it, so the events must have been delivered by the time this call
        // returns.
        outcome = runtime::generate(
            *context.runtime, context.request,
            [&context](const client::GenerationEvent& item) { on_answer_stream(context, item); });
    } catch (const core::CoreError& error) {
        emit_failed(context.app, context.conversation_id, context.request_id,
                    core::to_command_error(error));
        return;
    }
    // An answer of nothing but whitespace, or one where the model sent only reasoning, ends as a
    // failure and leaves no empty message in the conversation.
    if (core::text::trim(context.answer).empty()) {
        emit_failed(context.app, context.conversation_id, context.request_id,
                    core::CommandError{"runtime", "the model produced no text"});
        return;
    }
    // The user has watched the whole answer arrive, so one longer than a
    // message may hold is kept up to the limit and marked as cut rather
    // than refused; the same holds for one the user stopped.
    const KeptAnswer kept = keep_within_limit(context.answer);
    // Declared outside the try block because the "finished" event below needs the stored record.
    core::Message stored;
    try {
        stored = storage::append_message(*context.storage, context.conversation_id,
                                         core::Role::Assistant, kept.text);
    } catch (const core::CoreError& error) {
        emit_failed(context.app, context.conversation_id, context.request_id,
                    core::to_command_error(error));
        return;
    }
    // Sent only after the append succeeded, so the message in it is the record as stored, which
    // can be shorter than the streamed text. A storage failure ends in "failed" instead, even
    // though the text was already streamed.
    Json event = base_event("finished", context.conversation_id, context.request_id);
    event["message"] = core::to_json(stored);
    event["stop_reason"] = core::stop_reason_word(context.stop_reason);
    event["cut_at_limit"] = kept.cut;
    event["stats"] = stats_json(outcome);
    event["tokens_per_second"] = tokens_per_second(outcome);
    emit_chat_event(context.app, event);
}

void run_answer(AnswerContext& context) {
    try {
        finish_answer(context);
    } catch (const std::exception& error) {
        // A fault in the answer's own code: the interface still learns that
        // the answer is over, and the conversation is freed below.
        emit_failed(context.app, context.conversation_id, context.request_id,
                    core::to_command_error(core::CoreError::runtime(
                        fmt::format("a background task ended unexpectedly: {}", error.what()))));
    } catch (...) {
        emit_failed(context.app, context.conversation_id, context.request_id,
                    core::to_command_error(core::CoreError::runtime(
                        "a background task ended unexpectedly: unknown failure")));
    }
    // Reached after success and after a caught failure alike. The guard's destructor later finds
    // the set pointer empty and does nothing.
    context.guard.release();
}

bool thinking_wished(storage::Storage& storage) {
    return storage::try_load_settings(storage, "thinking").chat_thinking;
}

}  // namespace

KeptAnswer keep_within_limit(std::string_view answer) {
    const std::string_view trimmed = core::text::trim(answer);
    // The limit applies to the trimmed text, so surrounding whitespace alone does not mark an
    // answer as cut.
    if (core::text::char_count(trimmed) <= core::chat::kMaxMessageChars) {
        return KeptAnswer{std::string(trimmed), false};
    }
    const std::string_view head = core::text::take_chars(trimmed, core::chat::kMaxMessageChars);
    // Trimmed again because the cut can fall just after a space. If the limit were 5, "abcd efg"
    // would be cut to "abcd " and kept as "abcd", one character below the limit.
    return KeptAnswer{std::string(core::text::trim_end(head)), true};
}

AnswerGuard::AnswerGuard(std::string conversation_id, std::shared_ptr<state::AnsweringSet> set)
    : m_conversation_id(std::move(conversation_id)), m_set(std::move(set)) {}

// Moving the shared pointer leaves the source's pointer null, which turns the source's release
// into a no-op. That is how a guard passed through several owners frees the conversation once.
AnswerGuard::AnswerGuard(AnswerGuard&& other) noexcept
    : m_conversation_id(std::move(other.m_conversation_id)), m_set(std::move(other.m_set)) {}

AnswerGuard::~AnswerGuard() { release(); }

// A null set means the guard was moved from or already released, so repeated calls are harmless.
void AnswerGuard::release() noexcept {
    if (!m_set) {
        return;
    }
    {
        std::lock_guard lock(m_set->mutex);
        m_set->conversations.erase(m_conversation_id);
    }
    // Dropped after the lock's scope has closed: this can be the last owner of the set, and the
    // mutex inside it must not be destroyed while locked.
    m_set.reset();
}

AnswerGuard claim_conversation(const state::AppState& state, std::string_view conversation_id) {
    {
        std::lock_guard lock(state.answering->mutex);
        // The insertion is both the test and the mark, done under one lock. Of two calls for the
        // same conversation, the first inserts and goes on; the second finds the id present and
        // throws before a guard exists, so it cannot free the first one's claim.
        if (!state.answering->conversations.emplace(conversation_id).second) {
            throw core::CoreError::invalid_input(
                "an answer is still being written in this conversation; stop it or wait for it "
                "to finish");
        }
    }
    return AnswerGuard(std::string(conversation_id), state.answering);
}

std::string new_request_id() { return core::ids::request_id(); }

// Covers each status with its own handler, so a status type added to the variant stops this from
// compiling until it is given a reason. Idle and Dormant share one reason.
std::optional<std::string> pending_reason_of(const runtime::RuntimeStatus& status) {
    return std::visit(core::Overloaded{
                          [](const runtime::status::NotConfigured&) -> std::optional<std::string> {
                              return std::string(runtime::kBackendMissing);
                          },
                          [](const runtime::status::Idle&) -> std::optional<std::string> {
                              return "runtime.no_model_loaded";
                          },
                          [](const runtime::status::Dormant&) -> std::optional<std::string> {
                              return "runtime.no_model_loaded";
                          },
                          [](const runtime::status::Loading&) -> std::optional<std::string> {
                              return "runtime.still_loading";
                          },
                          [](const runtime::status::Failed&) -> std::optional<std::string> {
                              return "runtime.failed";
                          },
                          [](const runtime::status::Ready&) -> std::optional<std::string> {
                              return std::nullopt;
                          },
                      },
                      status);
}

void add_answer_start(Json& reply, const AnswerStart& start) {
    // Both keys are written even when empty, as null. For a model still loading, the reply holds a
    // null request_id, the pending_reason "runtime.still_loading" and a dropped_from_context of 0.
    reply["request_id"] = start.request_id ? Json(*start.request_id) : Json(nullptr);
    reply["pending_reason"] = start.pending_reason ? Json(*start.pending_reason) : Json(nullptr);
    reply["dropped_from_context"] = start.dropped_from_context;
}

AnswerStart start_answer(const AppHandle& app, const state::AppState& state, AnswerGuard guard) {
    // The status is kept in a local because the ready pointer refers into it and is used until the
    // context length is read.
    const runtime::RuntimeStatus status = state.runtime->read_status();
    const auto* ready = std::get_if<runtime::status::Ready>(&status);
    if (ready == nullptr) {
        // Returning destroys the guard parameter, which frees the conversation. An exception
        // thrown further down does the same.
        return AnswerStart{std::nullopt, pending_reason_of(status), 0};
    }
    // Read from storage rather than passed in, so messages the caller wants answered must be
    // stored before this function is called.
    std::vector<core::Message> messages =
        storage::list_messages(*state.storage, guard.conversation_id());

    client::GenerationRequest request;
    request.id = new_request_id();
    request.model_id = ready->model.model_id;
    request.system_prompt = std::string(kChatSystemPrompt);
    request.options.temperature = 0.7f;
    request.options.top_p = 0.95f;
    request.options.repeat_penalty = 1.1f;
    request.options.max_tokens = 1024;
    request.options.thinking = thinking_wished(*state.storage);

    // Takes the options as filled in above, so they have to be complete before this call. The
    // result is the room that fit_history is told to keep for the answer.
    const std::uint32_t reserve =
        core::reserved_answer_tokens(request.options, ready->model.thinking);
    // The server caps each slot at what it really set up (read back from it
    // after the load), which can be less than the plan asked for.
    const std::uint32_t context_length =
        ready->model.context_length != 0 ? ready->model.context_length : kFallbackContext;
    core::chat::HistoryFit fit = core::chat::fit_history(std::move(messages), request.system_prompt,
                                                         context_length, reserve);
    if (fit.dropped > 0) {
        core::log::info(kLogTarget, "older turns were left out of the request to fit the context",
                        {{"dropped", fit.dropped},
                         {"kept", static_cast<std::uint64_t>(fit.kept.size())},
                         {"context_length", context_length}});
    }
    request.messages = std::move(fit.kept);

    // Copied out first, because moving the guard into the context takes its string along.
    std::string conversation_id = guard.conversation_id();
    // The values are matched to the fields by position, so this list has to follow the order of
    // declaration in AnswerContext. The empty string in the middle is request_id, filled in just
    // below from the request that was moved in.
    auto context = std::make_unique<AnswerContext>(AnswerContext{
        app, state.runtime, state.storage, std::move(request), std::move(conversation_id),
        std::string(), std::move(guard), std::string(), core::StopReason::EndOfTurn});
    context->request_id = context->request.id;
    // Built before the thread starts, because the context is moved into the thread's function and
    // can no longer be read here.
    AnswerStart start{context->request_id, std::nullopt, fit.dropped};
    // When the thread cannot start, the context (and with it the guard) is
    // destroyed here, which frees the conversation before the error goes up.
    platform::start_detached("sorvanel-answer",
                             [context = std::move(context)]() mutable { run_answer(*context); });
    return start;
}

}  // namespace sorvanel::desktop::commands
