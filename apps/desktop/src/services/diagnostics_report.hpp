#pragma once

// The diagnostics report a user pastes into a support request, and the facts
// of this machine and session that it shows.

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

// The Linux facts the report shows beside the machine snapshot.
struct SystemFacts {
    std::string session;       // "wayland", "x11", "tty", "other", "none"
    std::string sound_server;  // "pipewire", "pulseaudio", "none"
    std::string web_engine;    // the WebKitGTK version
    platform::ContainerLimits limits;
};
// The facts of this process's machine and session.
SystemFacts system_facts();

// The window program names the WebKitGTK release it loaded; until then (and
// always in the console program, which loads no window library) the facts
// name the release the window program was built against. Any thread.
void use_loaded_web_engine(std::string version);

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
