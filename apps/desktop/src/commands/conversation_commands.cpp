/*
 * Serves the requests that manage stored conversations and messages without starting an answer. A
 * handler reads its arguments, works on the storage held by the application state and returns
 * records as JSON, or null after a deletion. Most go through storage functions; listing
 * conversations and the two deletions take the storage lock and run their SQL here. Failures leave
 * as exceptions, which the dispatcher turns into the answer.
 */
#include "commands/conversation_commands.hpp"

#include "app/app_info.hpp"
#include "app/product.hpp"
#include "app/state.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/search.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/storage/transcript.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;

// The reference is borrowed from the application state, which has to outlive its use.
storage::Storage& storage_of(Call& call) { return *call.state<state::AppState>().storage; }

Json list_conversations(Call& call) {
    auto& store = storage_of(call);
    Json records = Json::array();
    // Held until the function returns, so the rows are read under one lock. The statement is
    // declared after it and is therefore destroyed first, while the connection is still locked.
    auto db = storage::lock(store);
    // The selected columns are what conversation_from_row reads, so the two have to change
    // together. Conversations with equal updated_at are ordered by created_at and then by id,
    // which keeps the order the same from call to call.
    storage::Statement select(
        db.connection(),
        "SELECT id, title, model_id, created_at, updated_at FROM conversations "
        "ORDER BY updated_at DESC, created_at DESC, id DESC");
    while (select.step()) {
        records.push_back(core::to_json(storage::conversation_from_row(select)));
    }
    return records;
}

Json create_conversation(Call& call) {
    auto& store = storage_of(call);
    // Only an absent title takes the default; a blank one given on purpose is
    // refused by the title rule.
    const std::string title =
        call.args().optional_text("title").value_or(std::string(core::chat::kDefaultTitle));
    return respond_conversation(storage::create_conversation(store, title));
}

Json rename_conversation(Call& call) {
    auto& store = storage_of(call);
    const std::string id = call.args().text("id");
    const std::string title = call.args().text("title");
    return respond_conversation(storage::rename_conversation(store, id, title));
}

Json delete_conversation(Call& call) {
    auto& store = storage_of(call);
    const std::string id = call.args().text("id");
    // The conversation's messages go with it through the schema's cascade.
    auto db = storage::lock(store);
    // The id is bound as a value and does not become part of the SQL text.
    storage::Statement remove(db.connection(), "DELETE FROM conversations WHERE id = ?1");
    remove.bind_text(1, id);
    remove.execute();
    // Read under the same lock as the deletion, because another statement on the connection could
    // replace the count. Zero means that no conversation had this id, which is reported rather
    // than passed off as a deletion.
    if (db->changes() == 0) {
        throw core::CoreError::not_found(fmt::format("conversation {}", id));
    }
    return nullptr;
}

Json set_conversation_model(Call& call) {
    auto& store = storage_of(call);
    const std::string id = call.args().text("id");
    // An absent modelId stays empty and is handed on as such; no default is put in its place here.
    const std::optional<std::string> model_id = call.args().optional_text("modelId");
    return respond_conversation(storage::set_conversation_model(store, id, model_id));
}

Json list_messages(Call& call) {
    auto& store = storage_of(call);
    const std::string conversation_id = call.args().text("conversationId");
    Json records = Json::array();
    // The loop keeps the returned list alive until it ends, so the references into it stay valid,
    // and the reply keeps the list's order.
    for (const auto& message : storage::list_messages(store, conversation_id)) {
        records.push_back(core::to_json(message));
    }
    return records;
}

Json delete_message(Call& call) {
    auto& store = storage_of(call);
    const std::string id = call.args().text("id");
    // The conversation keeps its `updated_at`, and the remaining messages keep
    // their sequence numbers: the gap stays.
    auto db = storage::lock(store);
    // Removes the one message with this id; those after it stay, unlike in regenerate_answer,
    // which clears what follows the question.
    storage::Statement remove(db.connection(), "DELETE FROM messages WHERE id = ?1");
    remove.bind_text(1, id);
    remove.execute();
    // As with conversations, an unknown id is an error, so deleting the same message twice answers
    // NotFound the second time.
    if (db->changes() == 0) {
        throw core::CoreError::not_found(fmt::format("message {}", id));
    }
    return nullptr;
}

Json search_conversations(Call& call) {
    const std::string query = call.args().text("query");
    // Without a limit the empty value is passed on, which leaves the choice to the search.
    const std::optional<std::uint32_t> limit = call.args().optional_u32("limit");
    auto& store = storage_of(call);
    Json hits = Json::array();
    for (const auto& hit : storage::search_conversations(store, query, limit)) {
        hits.push_back(storage::to_json(hit));
    }
    return hits;
}

Json export_conversation(Call& call) {
    const std::string id = call.args().text("id");
    const std::string word = call.args().word("format", {"markdown", "json"});
    auto& store = storage_of(call);
    // Only two words are listed above, so whatever is not "markdown" is taken as JSON. A third
    // format needs a case here as well as a word in that list, or it would be exported as JSON.
    const auto format =
        word == "markdown" ? storage::ExportFormat::Markdown : storage::ExportFormat::Json;
    return storage::to_json(storage::export_conversation(store, id, format, exported_by()));
}

Json import_conversation(Call& call) {
    const std::string path = call.args().path("path");
    auto& store = storage_of(call);
    return respond_conversation(storage::import_transcript_file(store, path));
}

}  // namespace

// The handlers that return a single conversation go through here, so a change to the shape of that
// reply is made in one place.
core::json::Json respond_conversation(const core::Conversation& conversation) {
    return core::to_json(conversation);
}

// The product name, one space and the version. The name is made a std::string first so that +
// joins text.
std::string exported_by() { return std::string(product::kName) + " " + app_info::version(); }

// These strings are the names the bridge looks up, so they must match what the interface sends.
void register_conversation_commands(CommandRegistry& registry) {
    registry.add("list_conversations", list_conversations);
    registry.add("create_conversation", create_conversation);
    registry.add("rename_conversation", rename_conversation);
    registry.add("delete_conversation", delete_conversation);
    registry.add("set_conversation_model", set_conversation_model);
    registry.add("list_messages", list_messages);
    registry.add("delete_message", delete_message);
    registry.add("search_conversations", search_conversations);
    registry.add("export_conversation", export_conversation);
    registry.add("import_conversation", import_conversation);
}

}  // namespace sorvanel::desktop::commands
