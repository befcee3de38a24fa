#pragma once

// Chat answers: turning a stored conversation into a streamed answer of the
// loaded model. At most one answer is written per conversation (the
// answering set); an answer that cannot start is reported as a pending
// reason; one that starts runs on a thread of its own, streams `ai://chat`
// events and stores the finished text as an assistant message.

#include "app/app_handle.hpp"
#include "app/state.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::desktop::commands {

inline constexpr std::string_view kChatSystemPrompt =
    "You are Sorvanel, a helpful assistant running entirely on the user's own device. Reply in "
    "the same language the user writes in, unless they ask for a different one. Be concise and "
    "factual.";

// Proof that a conversation is being answered. Whoever holds it owns the
// answer; it frees the conversation exactly once, when it is released or
// destroyed, whichever comes first.
class AnswerGuard {
public:
    AnswerGuard(std::string conversation_id, std::shared_ptr<state::AnsweringSet> set);
    AnswerGuard(AnswerGuard&& other) noexcept;
    AnswerGuard& operator=(AnswerGuard&&) = delete;
    AnswerGuard(const AnswerGuard&) = delete;
    AnswerGuard& operator=(const AnswerGuard&) = delete;
    ~AnswerGuard();

    const std::string& conversation_id() const { return m_conversation_id; }
    void release() noexcept;

private:
    std::string m_conversation_id;
    std::shared_ptr<state::AnsweringSet> m_set;
};

// Marks the conversation as being answered. InvalidInput "an answer is still
// being written in this conversation; …" when it already is.
AnswerGuard claim_conversation(const state::AppState& state, std::string_view conversation_id);

// 32 lower-case hex digits: the nanoseconds since the epoch with the process
// id in bits 64 to 95. Two ids made in one process always differ.
std::string new_request_id();

struct AnswerStart {
    std::optional<std::string> request_id;
    std::optional<std::string> pending_reason;
    std::uint64_t dropped_from_context = 0;
};

// The three answer keys of a command reply, added to `reply` in order.
void add_answer_start(core::json::Json& reply, const AnswerStart& start);

// Starts the answer to the conversation's stored history, consuming the
// guard: it moves into the answer thread, or is released before the return
// when the runtime has no model ready (then the pending reason is answered
// and nothing else happens). Throws CoreError when the history cannot be read.
AnswerStart start_answer(const AppHandle& app, const state::AppState& state, AnswerGuard guard);

struct KeptAnswer {
    std::string text;
    bool cut = false;  // the answer ran past the message limit
};

// The answer as it is stored: trimmed, and when longer than a message may
// be, its first kMaxMessageChars characters with `cut` set.
KeptAnswer keep_within_limit(std::string_view answer);

// The pending reason for the runtime's status, none when it is ready.
std::optional<std::string> pending_reason_of(const llama::runtime::RuntimeStatus& status);

}  // namespace sorvanel::desktop::commands
