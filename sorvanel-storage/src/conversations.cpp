/*
 * Stores conversations and their messages as rows and reads them back over the handle's main
 * connection. Each message has a sequence number within its conversation, which fixes the reading
 * order and marks where a tail is replaced or deleted. Operations that take a Storage lock it
 * themselves, so none may be called with the lock held; helpers that take a Connection or a
 * Statement rely on the caller's lock. Changes to both tables share one Transaction and last only
 * if they reach commit, while single-statement changes use SQLite's autocommit.
 */
#include "sorvanel/storage/conversations.hpp"

#include "sorvanel/core/ids.hpp"

#include <fmt/format.h>

namespace sorvanel::storage {
namespace {

core::CoreError conversation_not_found(std::string_view id) {
    return core::CoreError::not_found(fmt::format("conversation {}", id));
}

// Reads by position, so a SELECT passed here must list id, conversation_id, role, content,
// error_code, created_at in that order. A column of another type throws; only error_code may be
// NULL.
core::Message message_from_row(const Statement& row) {
    core::Message message;
    message.id = row.text(0);
    message.conversation_id = row.text(1);
    message.role = core::chat::parse_role(row.text(2));
    message.content = row.text(3);
    message.error_code = row.opt_text(4);
    message.created_at = row.integer(5);
    return message;
}

// Binds NULL for error_code, whatever the message holds. The caller picks `seq` and must hold a
// transaction open if the conversation's time is to change with it.
void insert_message(Connection& connection, const core::Message& message, std::int64_t seq) {
    Statement insert(connection,
                     "INSERT INTO messages\n"
                     "(id, conversation_id, seq, role, content, error_code, created_at)\n"
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind_text(1, message.id)
        .bind_text(2, message.conversation_id)
        .bind_int(3, seq)
        .bind_text(4, core::role_word(message.role))
        .bind_text(5, message.content)
        .bind_null(6)
        .bind_int(7, message.created_at);
    insert.execute();
}

// An unknown id matches no row and passes silently, so callers establish the conversation first.
void touch_conversation(Connection& connection, std::string_view id, std::int64_t when) {
    Statement touch(connection, "UPDATE conversations SET updated_at = ?2 WHERE id = ?1");
    touch.bind_text(1, id).bind_int(2, when);
    touch.execute();
}

// Where a message sits: its conversation and its sequence number.
struct MessagePlace {
    std::string conversation_id;
    std::int64_t seq = 0;
};

// Throws NotFound for an unknown message, which lets both tail operations fail before they open a
// transaction.
MessagePlace place_of(Connection& connection, std::string_view message_id) {
    Statement select(connection, "SELECT conversation_id, seq FROM messages WHERE id = ?1");
    select.bind_text(1, message_id);
    if (!select.step()) {
        throw core::CoreError::not_found(fmt::format("message {}", message_id));
    }
    return MessagePlace{select.text(0), select.integer(1)};
}

// The message at `place` and every later one of its conversation.
std::uint64_t delete_from(Connection& connection, const MessagePlace& place) {
    Statement remove(connection, "DELETE FROM messages WHERE conversation_id = ?1 AND seq >= ?2");
    remove.bind_text(1, place.conversation_id).bind_int(2, place.seq);
    remove.execute();
    // Read right after the DELETE, because the next write on this connection replaces the count.
    // With messages 1 to 5 and a place at 3, rows 3, 4 and 5 go and this returns 3.
    return static_cast<std::uint64_t>(connection.changes());
}

// One more than the highest number in use, so numbers freed below the top
// are not reused and a message never lands between two older ones.
std::int64_t next_sequence_number(Connection& connection, std::string_view conversation_id) {
    // COALESCE covers a conversation without messages, where MAX is NULL, and gives 1. Numbers 1,
    // 2 and 5 give 6; once 5 is deleted, the next is 3.
    Statement next(connection,
                   "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE conversation_id = ?1");
    next.bind_text(1, conversation_id);
    if (!next.step()) {
        throw to_storage_error("the next message number could not be read");
    }
    return next.integer(0);
}

}  // namespace

// Reads by position: id, title, model_id, created_at, updated_at. Only model_id may be NULL, which
// becomes an empty optional.
core::Conversation conversation_from_row(const Statement& row) {
    core::Conversation conversation;
    conversation.id = row.text(0);
    conversation.title = row.text(1);
    conversation.model_id = row.opt_text(2);
    conversation.created_at = row.integer(3);
    conversation.updated_at = row.integer(4);
    return conversation;
}

core::Conversation create_conversation(Storage& storage, std::string_view title) {
    core::Conversation conversation;
    conversation.title = core::chat::validate_title(title);
    conversation.id = core::ids::uuid_v4();
    conversation.created_at = unix_now();
    // Copied rather than read from the clock again, so a new conversation's two times cannot
    // differ by a second.
    conversation.updated_at = conversation.created_at;

    auto db = lock(storage);
    Statement insert(db.connection(),
                     "INSERT INTO conversations (id, title, model_id, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind_text(1, conversation.id)
        .bind_text(2, conversation.title)
        .bind_null(3)
        .bind_int(4, conversation.created_at)
        .bind_int(5, conversation.updated_at);
    insert.execute();
    return conversation;
}

core::Conversation get_conversation(Storage& storage, std::string_view id) {
    auto db = lock(storage);
    // Declared after the lock, so the statement is finalised before the mutex is released.
    Statement select(
        db.connection(),
        "SELECT id, title, model_id, created_at, updated_at FROM conversations WHERE id = ?1");
    select.bind_text(1, id);
    if (!select.step()) {
        throw conversation_not_found(id);
    }
    return conversation_from_row(select);
}

core::Conversation rename_conversation(Storage& storage, std::string_view id,
                                       std::string_view title) {
    const std::string trimmed = core::chat::validate_title(title);
    {
        auto db = lock(storage);
        Statement update(db.connection(),
                         "UPDATE conversations SET title = ?2, updated_at = ?3 WHERE id = ?1");
        update.bind_text(1, id).bind_text(2, trimmed).bind_int(3, unix_now());
        update.execute();
        // SQLite counts the rows matched by WHERE, even when the new values equal the old ones, so
        // renaming to the same title still counts 1 and 0 means that the id is unknown.
        if (db->changes() == 0) {
            throw conversation_not_found(id);
        }
    }
    // The lock is not re-entrant; the read-back takes it again.
    return get_conversation(storage, id);
}

// An empty `model_id` clears the stored model to NULL. The lock is released before the read-back,
// so a change made by another thread in between shows up in the result.
core::Conversation set_conversation_model(Storage& storage, std::string_view id,
                                          const std::optional<std::string>& model_id) {
    {
        auto db = lock(storage);
        Statement update(db.connection(),
                         "UPDATE conversations SET model_id = ?2, updated_at = ?3 WHERE id = ?1");
        update.bind_text(1, id).bind_opt_text(2, model_id).bind_int(3, unix_now());
        update.execute();
        if (db->changes() == 0) {
            throw conversation_not_found(id);
        }
    }
    return get_conversation(storage, id);
}

// Sorted by seq because created_at holds whole seconds, and messages stored within one second
// would tie. An unknown conversation gives an empty list rather than an error.
std::vector<core::Message> list_messages(Storage& storage, std::string_view conversation_id) {
    auto db = lock(storage);
    Statement select(db.connection(),
                     "SELECT id, conversation_id, role, content, error_code, created_at "
                     "FROM messages WHERE conversation_id = ?1 ORDER BY seq ASC");
    select.bind_text(1, conversation_id);
    std::vector<core::Message> messages;
    while (select.step()) {
        messages.push_back(message_from_row(select));
    }
    return messages;
}

core::Message append_message(Storage& storage, std::string_view conversation_id, core::Role role,
                             std::string_view content) {
    const std::string trimmed = core::chat::validate_message(content);
    // Serves as the existence check, throwing NotFound for an unknown id. It takes and releases
    // the lock itself, so it has to run before the lock below.
    const core::Conversation conversation = get_conversation(storage, conversation_id);
    core::Message message = core::chat::new_message(conversation.id, role, trimmed, unix_now());

    auto db = lock(storage);
    // Declared after the lock, so a rollback during unwinding finishes while the mutex is still
    // held. It begins with SQLite's write lock, so no other connection can add a message between
    // reading the highest number and using it.
    Transaction transaction(db.connection());
    const std::int64_t seq = next_sequence_number(db.connection(), message.conversation_id);
    insert_message(db.connection(), message, seq);
    touch_conversation(db.connection(), message.conversation_id, message.created_at);
    transaction.commit();
    return message;
}

// A missing message is an ordinary result here, returned as an empty optional; database errors
// still throw.
std::optional<core::Message> find_message(Storage& storage, std::string_view id) {
    auto db = lock(storage);
    Statement select(db.connection(),
                     "SELECT id, conversation_id, role, content, error_code, created_at\n"
                     "FROM messages WHERE id = ?1");
    select.bind_text(1, id);
    if (!select.step()) {
        return std::nullopt;
    }
    return message_from_row(select);
}

// Swaps a message and everything after it for one new user message, whatever role the old one had.
// With messages 1 to 5 and the third as target, 3, 4 and 5 are deleted, the replacement takes
// number 3, and the next append gets 4.
core::Message replace_messages_from(Storage& storage, std::string_view message_id,
                                    std::string_view content) {
    auto db = lock(storage);
    const MessagePlace place = place_of(db.connection(), message_id);
    core::Message replacement =
        core::chat::new_message(place.conversation_id, core::Role::User, content, unix_now());
    Transaction transaction(db.connection());
    // Deleting first frees place.seq for the replacement; in the reverse order, the delete would
    // remove the new row too, since it takes every number from place.seq up.
    delete_from(db.connection(), place);
    insert_message(db.connection(), replacement, place.seq);
    touch_conversation(db.connection(), place.conversation_id, replacement.created_at);
    transaction.commit();
    return replacement;
}

// Returns how many messages went, the named one included, so at least 1 when the lock and the
// place still agree with the table.
std::uint64_t delete_messages_from(Storage& storage, std::string_view message_id) {
    auto db = lock(storage);
    const MessagePlace place = place_of(db.connection(), message_id);
    Transaction transaction(db.connection());
    const std::uint64_t removed = delete_from(db.connection(), place);
    // The conversation counts as updated by a deletion too, and both changes are committed or
    // rolled back together.
    touch_conversation(db.connection(), place.conversation_id, unix_now());
    transaction.commit();
    return removed;
}

}  // namespace sorvanel::storage
