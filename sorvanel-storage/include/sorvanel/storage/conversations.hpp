#pragma once

// Conversations and their messages. Messages are ordered by a per-conversation
// sequence number, never by time: two messages stored in the same second must
// still list in the order they were stored. Appending reads the next number,
// inserts and touches the conversation in one transaction, so appends in this
// process always get distinct, increasing numbers, and across processes the
// UNIQUE (conversation_id, seq) constraint turns a lost race into an error
// instead of a duplicate.

#include "sorvanel/core/chat.hpp"
#include "sorvanel/storage/storage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::storage {

// All operations may run on any thread; each holds the database lock for its
// own statements only.

// A new conversation with a trimmed, checked title and no model.
core::Conversation create_conversation(Storage& storage, std::string_view title);
// NotFound "conversation <id>" when there is none.
core::Conversation get_conversation(Storage& storage, std::string_view id);
// Checks the title before touching the database; returns the row as stored.
core::Conversation rename_conversation(Storage& storage, std::string_view id,
                                       std::string_view title);
// The model id is stored as given (NULL when absent); returns the row as stored.
core::Conversation set_conversation_model(Storage& storage, std::string_view id,
                                          const std::optional<std::string>& model_id);

// Oldest first. A missing conversation simply has no messages.
std::vector<core::Message> list_messages(Storage& storage, std::string_view conversation_id);
// Stores the trimmed content as the conversation's last message and moves
// the conversation's `updated_at` to the message's `created_at`.
core::Message append_message(Storage& storage, std::string_view conversation_id, core::Role role,
                             std::string_view content);

// The message with this id, or none.
std::optional<core::Message> find_message(Storage& storage, std::string_view id);

// In one transaction: removes the message `message_id` and every later
// message of its conversation, stores a new user message with `content` (already
// checked) under the removed message's sequence number, and moves the
// conversation's `updated_at`. NotFound "message <id>" when it is gone.
core::Message replace_messages_from(Storage& storage, std::string_view message_id,
                                    std::string_view content);

// In one transaction: removes the message `message_id` and every later
// message of its conversation and moves the conversation's `updated_at`.
// Returns how many were removed; NotFound "message <id>" when it is gone.
std::uint64_t delete_messages_from(Storage& storage, std::string_view message_id);

// Maps a row whose first five columns are id, title, model_id, created_at,
// updated_at.
core::Conversation conversation_from_row(const Statement& row);

}  // namespace sorvanel::storage
