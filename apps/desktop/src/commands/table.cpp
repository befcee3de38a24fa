#include "commands/table.hpp"

#include <array>

namespace sorvanel::desktop::commands {

namespace {

constexpr auto immediate = CommandMode::Immediate;
constexpr auto background = CommandMode::Background;

// What reads or scans files, reaches the network, starts or stops processes,
// hashes or loads models is background, so the event loop never waits on it.
constexpr std::array table{
    CommandInfo{"app_info", immediate},
    CommandInfo{"third_party_notices", immediate},
    CommandInfo{"report_interface_error", immediate},
    CommandInfo{"check_for_update", background},
    CommandInfo{"export_diagnostics", background},
    CommandInfo{"get_settings", immediate},
    CommandInfo{"save_settings", immediate},
    CommandInfo{"set_chat_thinking", immediate},
    CommandInfo{"get_hardware", immediate},
    CommandInfo{"get_runtime_status", immediate},
    CommandInfo{"get_runtime_diagnostics", immediate},
    CommandInfo{"cancel_generation", immediate},
    CommandInfo{"get_hardware_report", background},
    CommandInfo{"plan_model_load", background},
    CommandInfo{"start_runtime", background},
    CommandInfo{"switch_model", background},
    CommandInfo{"restart_runtime", background},
    CommandInfo{"stop_runtime", background},
    CommandInfo{"recheck_runtime", background},
    CommandInfo{"run_benchmark", background},
    CommandInfo{"list_models", immediate},
    CommandInfo{"list_installed_models", immediate},
    CommandInfo{"plan_model_switch", immediate},
    CommandInfo{"download_model", immediate},
    CommandInfo{"cancel_download", immediate},
    CommandInfo{"get_partial_download", immediate},
    CommandInfo{"discard_partial_download", immediate},
    CommandInfo{"cancel_import", immediate},
    CommandInfo{"get_model_recommendations", background},
    CommandInfo{"delete_model", background},
    CommandInfo{"verify_model", background},
    CommandInfo{"download_model_link", background},
    CommandInfo{"inspect_model_link", background},
    CommandInfo{"inspect_gguf_file", background},
    CommandInfo{"import_gguf_model", background},
    CommandInfo{"list_conversations", immediate},
    CommandInfo{"create_conversation", immediate},
    CommandInfo{"rename_conversation", immediate},
    CommandInfo{"delete_conversation", immediate},
    CommandInfo{"set_conversation_model", immediate},
    CommandInfo{"list_messages", immediate},
    CommandInfo{"delete_message", immediate},
    CommandInfo{"send_message", background},
    CommandInfo{"edit_message", background},
    CommandInfo{"regenerate_answer", background},
    CommandInfo{"search_conversations", background},
    CommandInfo{"export_conversation", background},
    CommandInfo{"import_conversation", background},
    CommandInfo{"save_text_file", immediate},
    CommandInfo{"cancel_document_task", immediate},
    CommandInfo{"list_documents", background},
    CommandInfo{"open_document", background},
    CommandInfo{"close_document", background},
    CommandInfo{"plan_document_task", background},
    CommandInfo{"run_document_task", background},
    CommandInfo{"agent_grants", immediate},
    CommandInfo{"agent_stop", immediate},
    CommandInfo{"agent_remove_folder", immediate},
    CommandInfo{"agent_set_folder_enabled", immediate},
    CommandInfo{"agent_add_folder", background},
    CommandInfo{"agent_ask", background},
    CommandInfo{"agent_preview", background},
    CommandInfo{"voice_status", immediate},
    CommandInfo{"voice_level", immediate},
    CommandInfo{"speech_models", immediate},
    CommandInfo{"select_speech_model", immediate},
    CommandInfo{"start_voice_recording", immediate},
    CommandInfo{"cancel_voice_recording", immediate},
    CommandInfo{"download_speech_model", immediate},
    CommandInfo{"cancel_speech_model_download", immediate},
    CommandInfo{"recommend_speech_model", background},
    CommandInfo{"delete_speech_model", background},
    CommandInfo{"stop_voice_recording", background},
    CommandInfo{"list_plugins", immediate},
    CommandInfo{"plugin_runtime_info", immediate},
    CommandInfo{"plugin_logs", immediate},
    CommandInfo{"set_plugin_enabled", immediate},
    CommandInfo{"set_plugin_grant", immediate},
    CommandInfo{"install_plugin", background},
    CommandInfo{"uninstall_plugin", background},
    CommandInfo{"run_plugin_capability", background},
};

}  // namespace

std::span<const CommandInfo> command_table() { return table; }

std::optional<CommandMode> find_command(std::string_view name) {
    for (const auto& info : table) {
        if (info.name == name) {
            return info.mode;
        }
    }
    return std::nullopt;
}

}  // namespace sorvanel::desktop::commands
