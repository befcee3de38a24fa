#pragma once

// Small filters that keep private data out of what the program writes for
// others to read: log lines built from outside text, paths shown with the
// home folder as ~, and the diagnostics report a user pastes into a support
// request.

#include "sorvanel/platform/machine.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace sorvanel::llama::runtime {
class Runtime;
}
namespace sorvanel::plugins {
class PluginRegistry;
}
namespace sorvanel::storage {
class Storage;
}

namespace sorvanel::desktop::support {

// One short log line from outside text: quoted spans are replaced by a quoted
// ellipsis (an unclosed quote drops the rest), tabs and line breaks become
// blanks, the ends are trimmed, the home folder becomes ~ wherever it appears
// and anything past 400 characters is cut and marked with "…".
std::string log_safe_text(std::string_view text);

// The text with a leading home folder (`HOME`, else `USERPROFILE`; at least
// two bytes, byte-exact prefix) replaced by ~.
std::string display_path(std::string_view path);

// The text with the home folder (as display_path finds it) replaced by ~
// wherever it appears: an error text names a path in its middle.
std::string hide_home(std::string_view text);

// The Linux facts the report shows beside the machine snapshot.
struct SystemFacts {
    std::string session;       // "wayland", "x11", "tty", "other", "none"
    std::string sound_server;  // "pipewire", "pulseaudio", "none"
    std::string web_engine;    // the WebKitGTK version
    platform::ContainerLimits limits;
};
// The facts of this process's machine and session.
SystemFacts system_facts();

struct ReportSources {
    std::filesystem::path data_folder;
    storage::Storage* storage = nullptr;
    std::filesystem::path models_folder;
    llama::runtime::Runtime* runtime = nullptr;
    SystemFacts system;
    // The installed plug-ins; none are listed without a registry.
    const plugins::PluginRegistry* plugins = nullptr;
};

// The plain-text report: program, platform, machine, inference server,
// installed models and plug-ins and the main settings. Never fails: a part that cannot be
// read is a line "unreadable: <code>". It carries no chat or document text,
// no error message (only codes: a failed load's message quotes server output
// naming model paths), no path beyond the server's and the data folder's,
// and no home folder anywhere.
std::string diagnostics_report(const ReportSources& sources);

}  // namespace sorvanel::desktop::support
