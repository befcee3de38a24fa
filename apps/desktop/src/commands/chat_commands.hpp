#pragma once

// The three background commands that write into a conversation and ask for
// an answer: send_message, edit_message and regenerate_answer. Each replies
// once the answer has started (or is known not to start); the answer itself
// arrives as `ai://chat` events.

#include "commands/registry.hpp"

namespace sorvanel::desktop::commands {

void register_chat_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
