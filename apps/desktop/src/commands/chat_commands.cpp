/*
 * Changes a conversation's messages at the user's request and asks for an answer to the result.
 * The commands ready the runtime, claim the conversation, write to storage and then hand the claim
 * to start_answer, which reads the history back, so the writes have to come before it. The claim
 * is an AnswerGuard held in a local: a second answer is refused while messages change, and an
 * exception before the handover frees the conversation.
 */
#include "commands/chat_commands.hpp"

#include "app/state.hpp"
#include "commands/chat_answers.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/storage/conversations.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;
namespace runtime = llama::runtime;

// A load below plans with current memory figures; a model the user chose
// but that is not running yet is brought up (or its load waited for) before
// anything is claimed or stored, so a failed load changes nothing.
void prepare_runtime(const state::AppState& state) {
    state.runtime->replace_snapshot(platform::machine_snapshot());
    const runtime::RuntimeStatus status = state.runtime->read_status();
    // The other statuses pass through without a load. Ready needs none, and for NotConfigured,
    // Idle and Failed start_answer returns a pending reason, so the user's message is still
    // stored.
    if (std::holds_alternative<runtime::status::Dormant>(status) ||
        std::holds_alternative<runtime::status::Loading>(status)) {
        runtime::ensure_loaded(*state.runtime);
    }
}

Json send_result(const core::Message& message, const core::Conversation& conversation,
                 const AnswerStart& start) {
    Json reply = Json::object();
    reply["message"] = core::to_json(message);
    reply["conversation"] = core::to_json(conversation);
    add_answer_start(reply, start);
    return reply;
}

Json send_message(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string conversation_id = call.args().text("conversationId");
    const std::string content = call.args().text("content");

    prepare_runtime(state);
    // Claimed before the append, so a message sent while an answer is being written is refused and
    // not stored.
    AnswerGuard guard = claim_conversation(state, conversation_id);
    // The user's words are committed before anything else can go wrong, so
    // no later failure (or crash mid-answer) loses them.
    const core::Message message =
        storage::append_message(*state.storage, conversation_id, core::Role::User, content);
    core::Conversation conversation = storage::get_conversation(*state.storage, conversation_id);
    // The default is recognized by its text, so a conversation with another title keeps it. The
    // new title is made from the message as stored, not from the raw argument.
    if (conversation.title == core::chat::kDefaultTitle) {
        conversation = storage::rename_conversation(
            *state.storage, conversation_id, core::chat::title_from_message(message.content));
    }
    const AnswerStart start = start_answer(call.app(), state, std::move(guard));
    return send_result(message, conversation, start);
}

Json edit_message(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string message_id = call.args().text("messageId");
    const std::string content = call.args().text("content");

    prepare_runtime(state);
    // Looked up before the claim, because the request names only the message and the claim needs
    // its conversation.
    const std::optional<core::Message> original = storage::find_message(*state.storage, message_id);
    if (!original) {
        throw core::CoreError::not_found(fmt::format("message {}", message_id));
    }
    if (original->role != core::Role::User) {
        throw core::CoreError::invalid_input("only your own messages can be edited");
    }
    AnswerGuard guard = claim_conversation(state, original->conversation_id);
    // Checked before the replacement, so a refused text leaves the stored messages as they were.
    const std::string checked = core::chat::validate_message(content);
    // Found again inside the transaction: a message deleted meanwhile is
    // NotFound, never a half-done edit.
    const core::Message replacement =
        storage::replace_messages_from(*state.storage, message_id, checked);
    const core::Conversation conversation =
        storage::get_conversation(*state.storage, replacement.conversation_id);
    const AnswerStart start = start_answer(call.app(), state, std::move(guard));
    return send_result(replacement, conversation, start);
}

Json regenerate_answer(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string conversation_id = call.args().text("conversationId");

    prepare_runtime(state);
    AnswerGuard guard = claim_conversation(state, conversation_id);
    const std::vector<core::Message> messages =
        storage::list_messages(*state.storage, conversation_id);
    // The size serves as "no user message found", since it is not a valid index. The loop counts
    // from the size down to 1 and looks at i - 1, which keeps the unsigned index from wrapping and
    // skips an empty list. For user, assistant, user, assistant it stops at i = 3 with last_user =
    // 2.
    std::size_t last_user = messages.size();
    for (std::size_t i = messages.size(); i > 0; --i) {
        if (messages[i - 1].role == core::Role::User) {
            last_user = i - 1;
            break;
        }
    }
    if (last_user == messages.size()) {
        throw core::CoreError::invalid_input("there is no question to answer again");
    }
    std::uint64_t removed = 0;
    // Deletion starts at the message after the question; in the example above that is index 3.
    // When the question is already last, as after an answer that failed, nothing is deleted and
    // removed stays 0.
    if (last_user + 1 < messages.size()) {
        removed = storage::delete_messages_from(*state.storage, messages[last_user + 1].id);
    }
    const AnswerStart start = start_answer(call.app(), state, std::move(guard));
    // Read after the deletion, so the reply describes the conversation as it now stands.
    const core::Conversation conversation =
        storage::get_conversation(*state.storage, conversation_id);

    Json reply = Json::object();
    reply["conversation"] = core::to_json(conversation);
    reply["removed"] = removed;
    add_answer_start(reply, start);
    return reply;
}

}  // namespace

// The bridge finds a body by these strings, so a request under a name changed here gets the
// not-found answer.
void register_chat_commands(CommandRegistry& registry) {
    registry.add("send_message", send_message);
    registry.add("edit_message", edit_message);
    registry.add("regenerate_answer", regenerate_answer);
}

}  // namespace sorvanel::desktop::commands
