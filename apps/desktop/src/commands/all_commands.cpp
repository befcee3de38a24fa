/*
 * Builds the command table by passing one local registry through the register function of each
 * subsystem in turn. A subsystem's commands are in the result only if its function is called here:
 * agent_ask, for example, gets in through register_agent_commands alone. A new group therefore
 * needs both its include and its call.
 */
#include "commands/all_commands.hpp"

#include "commands/agent_commands.hpp"
#include "commands/app_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/conversation_commands.hpp"
#include "commands/document_commands.hpp"
#include "commands/file_commands.hpp"
#include "commands/import_commands.hpp"
#include "commands/link_commands.hpp"
#include "commands/model_commands.hpp"
#include "commands/model_runtime_commands.hpp"
#include "commands/plugin_commands.hpp"
#include "commands/report_commands.hpp"
#include "commands/runtime_commands.hpp"
#include "commands/runtime_control_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/voice_commands.hpp"

namespace sorvanel::desktop::commands {

CommandRegistry build_command_registry() {
    CommandRegistry registry;
    register_app_commands(registry);
    register_settings_commands(registry);
    register_conversation_commands(registry);
    register_chat_commands(registry);
    register_file_commands(registry);
    register_document_commands(registry);
    register_model_commands(registry);
    register_link_commands(registry);
    register_import_commands(registry);
    register_model_runtime_commands(registry);
    register_runtime_commands(registry);
    register_agent_commands(registry);
    register_runtime_control_commands(registry);
    register_report_commands(registry);
    register_voice_commands(registry);
    register_plugin_commands(registry);
    // Returned by value, so the caller owns the table, and a second call would fill a fresh
    // registry rather than add to this one.
    return registry;
}

}  // namespace sorvanel::desktop::commands
