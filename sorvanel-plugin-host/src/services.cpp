/*
 * Gives log levels their words and provides clipboard calls that accept a deadline but forward to
 * the plain ones without it.
 */
#include "sorvanel/plugin_host/services.hpp"

namespace sorvanel::plugin_host {

std::string_view log_level_word(PluginLogLevel level) {
    switch (level) {
        case PluginLogLevel::Debug:
            return "debug";
        case PluginLogLevel::Info:
            return "info";
        case PluginLogLevel::Warn:
            return "warn";
        case PluginLogLevel::Error:
            return "error";
    }
    // Reached only by a value that is none of the enumerators.
    return "info";
}

// The deadline is unused, so this takes as long as clipboard_read does.
std::string PluginHostServices::clipboard_read_before_deadline(const std::string& plugin_id,
                                                               Deadline) {
    return clipboard_read(plugin_id);
}

void PluginHostServices::clipboard_write_before_deadline(const std::string& plugin_id,
                                                         const std::string& text, Deadline) {
    clipboard_write(plugin_id, text);
}

}  // namespace sorvanel::plugin_host
