/*
 * Holds a fixed compile-time table that pairs each command name with its mode, and answers
 * questions about it. command_table hands out the whole table, while find_command looks up the
 * mode of one name. Both read the same constant array and change nothing, so they need no lock and
 * no set-up call. Command bodies are not tied to the table here: a row says how a command runs,
 * not what it does.
 */
#include "commands/table.hpp"

#include <array>

namespace sorvanel::desktop::commands {

namespace {

// These two short names keep each row of the table on one line. The mode is a promise about the
// body: a row moved to kImmediate runs where the window waits for it, so a slow body there freezes
// the interface.
constexpr auto kImmediate = CommandMode::Immediate;
// A body behind this mode runs on a worker thread, so it can overlap with immediate commands and
// with other background ones. State it shares with them needs its own lock or atomic, as with the
// settings lock.
constexpr auto kBackground = CommandMode::Background;

// What reads or scans files, reaches the network, starts or stops processes,
// hashes or loads models is background, so the event loop never waits on it.
constexpr std::array kTable{
    CommandInfo{"app_info", kImmediate},
    CommandInfo{"third_party_notices", kImmediate},
    CommandInfo{"report_interface_error", kImmediate},
    CommandInfo{"check_for_update", kBackground},
    CommandInfo{"export_diagnostics", kBackground},
    CommandInfo{"get_settings", kImmediate},
    CommandInfo{"save_settings", kImmediate},
    CommandInfo{"set_chat_thinking", kImmediate},
    CommandInfo{"get_hardware", kImmediate},
    CommandInfo{"get_runtime_status", kImmediate},
    CommandInfo{"get_runtime_diagnostics", kImmediate},
    CommandInfo{"cancel_generation", kImmediate},
    CommandInfo{"get_hardware_report", kBackground},
    CommandInfo{"plan_model_load", kBackground},
    CommandInfo{"start_runtime", kBackground},
    CommandInfo{"switch_model", kBackground},
    CommandInfo{"restart_runtime", kBackground},
    CommandInfo{"stop_runtime", kBackground},
    CommandInfo{"recheck_runtime", kBackground},
    CommandInfo{"run_benchmark", kBackground},
    CommandInfo{"list_models", kImmediate},
    CommandInfo{"list_installed_models", kImmediate},
    CommandInfo{"plan_model_switch", kImmediate},
    CommandInfo{"download_model", kImmediate},
    CommandInfo{"cancel_download", kImmediate},
    CommandInfo{"get_partial_download", kImmediate},
    CommandInfo{"discard_partial_download", kImmediate},
    CommandInfo{"cancel_import", kImmediate},
    CommandInfo{"get_model_recommendations", kBackground},
    CommandInfo{"delete_model", kBackground},
    CommandInfo{"verify_model", kBackground},
    CommandInfo{"download_model_link", kBackground},
    CommandInfo{"inspect_model_link", kBackground},
    CommandInfo{"inspect_gguf_file", kBackground},
    CommandInfo{"import_gguf_model", kBackground},
    CommandInfo{"list_conversations", kImmediate},
    CommandInfo{"create_conversation", kImmediate},
    CommandInfo{"rename_conversation", kImmediate},
    CommandInfo{"delete_conversation", kImmediate},
    CommandInfo{"set_conversation_model", kImmediate},
    CommandInfo{"list_messages", kImmediate},
    CommandInfo{"delete_message", kImmediate},
    CommandInfo{"send_message", kBackground},
    CommandInfo{"edit_message", kBackground},
    CommandInfo{"regenerate_answer", kBackground},
    CommandInfo{"search_conversations", kBackground},
    CommandInfo{"export_conversation", kBackground},
    CommandInfo{"import_conversation", kBackground},
    CommandInfo{"save_text_file", kImmediate},
    CommandInfo{"cancel_document_task", kImmediate},
    CommandInfo{"list_documents", kBackground},
    CommandInfo{"open_document", kBackground},
    CommandInfo{"close_document", kBackground},
    CommandInfo{"plan_document_task", kBackground},
    CommandInfo{"run_document_task", kBackground},
    // Every grant command looks at each granted folder to see whether it is
    // there, and a folder on a hung network mount can take minutes to answer.
    CommandInfo{"agent_grants", kBackground},
    CommandInfo{"agent_stop", kImmediate},
    CommandInfo{"agent_remove_folder", kBackground},
    CommandInfo{"agent_set_folder_enabled", kBackground},
    CommandInfo{"agent_add_folder", kBackground},
    CommandInfo{"agent_ask", kBackground},
    CommandInfo{"agent_preview", kBackground},
    // Asking the sound server for its devices can take seconds when it
    // hangs, and the window must not freeze meanwhile.
    CommandInfo{"voice_status", kBackground},
    CommandInfo{"voice_level", kImmediate},
    CommandInfo{"speech_models", kImmediate},
    CommandInfo{"select_speech_model", kImmediate},
    CommandInfo{"start_voice_recording", kImmediate},
    CommandInfo{"cancel_voice_recording", kImmediate},
    CommandInfo{"download_speech_model", kImmediate},
    CommandInfo{"cancel_speech_model_download", kImmediate},
    CommandInfo{"recommend_speech_model", kBackground},
    CommandInfo{"delete_speech_model", kBackground},
    CommandInfo{"stop_voice_recording", kBackground},
    CommandInfo{"list_plugins", kImmediate},
    CommandInfo{"plugin_runtime_info", kImmediate},
    CommandInfo{"plugin_logs", kImmediate},
    CommandInfo{"set_plugin_enabled", kImmediate},
    CommandInfo{"set_plugin_grant", kImmediate},
    CommandInfo{"install_plugin", kBackground},
    CommandInfo{"uninstall_plugin", kBackground},
    CommandInfo{"run_plugin_capability", kBackground},
};

}  // namespace

// The span points into the constant array, which lives as long as the program, so callers may keep
// it and the names in it without copying. The array takes its size from its rows, so a new row
// needs no count changed.
std::span<const CommandInfo> command_table() { return kTable; }

// Walks the rows from the top and answers the mode of the first equal name. "stop_voice_recording"
// gives Background and "cancel_voice_recording" gives Immediate, while "Voice_Level" gives nothing
// because case counts.
std::optional<CommandMode> find_command(std::string_view name) {
    for (const auto& info : kTable) {
        // The first match ends the search, so if a name stood in two rows the mode of the later
        // row would have no effect.
        if (info.name == name) {
            return info.mode;
        }
    }
    // No value means that the name is not a command at all, which a caller must keep apart from
    // both modes. An empty name also ends here, since no row has one.
    return std::nullopt;
}

}  // namespace sorvanel::desktop::commands
