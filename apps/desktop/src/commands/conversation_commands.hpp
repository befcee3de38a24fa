#pragma once

// The bodies of the conversation commands: the immediate ones that list,
// create, rename and delete conversations, set a conversation's model and
// list and delete messages, and the background ones that search, export and
// import. Each performs its store operation through the application state's
// storage handle and answers JSON; failures travel as CoreError.

#include "commands/registry.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/json.hpp"

namespace sorvanel::desktop::commands {

// The answer of the commands that end with one conversation: its record.
core::json::Json respond_conversation(const core::Conversation& conversation);

// "Sorvanel <version>": who wrote an exported transcript.
std::string exported_by();

// Set-up only. Adds list_conversations, create_conversation,
// rename_conversation, delete_conversation, set_conversation_model,
// list_messages, delete_message, search_conversations, export_conversation
// and import_conversation.
void register_conversation_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
