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
    return "info";
}

}  // namespace sorvanel::plugin_host
