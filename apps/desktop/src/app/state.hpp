#pragma once

// The one application state of the window mode. The setup step builds it
// once and the command bridge manages it; every command reaches it with
// `call.state<state::AppState>()`. Each field is a shared handle to the state
// of one subsystem, so threads take clones of just the handles they use.

#include "app/paths.hpp"
#include "services/agent_state.hpp"
#include "services/download_registry.hpp"
#include "services/plugin_host_services.hpp"
#include "services/voice_state.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hardware.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/documents/library.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/hub.hpp"
#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/plugins/registry.hpp"
#include "sorvanel/storage/storage.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace sorvanel::desktop::state {

inline constexpr const char* kLogTarget = "sorvanel_desktop::state";

// Conversations with an answer in flight; one answer per conversation.
struct AnsweringSet {
    std::mutex mutex;  // held for one insert or one remove only
    std::set<std::string> conversations;
};

// One running document task: its cancel flag and the generation it has in
// flight, so a cancel can stop the stream as well as the next step.
struct DocumentRun {
    std::optional<std::string> generation_id;
    bool cancelled = false;
};
struct DocumentRuns {
    std::mutex mutex;  // held for single lookups and updates only
    std::map<std::string, DocumentRun, std::less<>> runs;
};

struct AppState {
    DataLayout layout;
    std::shared_ptr<storage::Storage> storage;
    std::shared_ptr<llama::runtime::Runtime> runtime;
    std::string host_api_version = "0.2.0";
    std::shared_ptr<AnsweringSet> answering = std::make_shared<AnsweringSet>();
    // Serialises the read-change-write of the stored settings; guards no data.
    std::shared_ptr<std::mutex> settings_lock = std::make_shared<std::mutex>();
    // Running model downloads and the running import, with their cancel flags.
    std::shared_ptr<DownloadRegistry> downloads = std::make_shared<DownloadRegistry>();
    // The request settings every model download of the window uses.
    std::shared_ptr<const models::download::HttpAgent> download_agent;
    // The open documents and the document tasks running on them.
    std::shared_ptr<documents::library::Library> documents =
        std::make_shared<documents::library::Library>();
    std::shared_ptr<DocumentRuns> document_runs = std::make_shared<DocumentRuns>();
    // The folders the file agent may read.
    std::shared_ptr<agent::AgentState> agent = std::make_shared<agent::AgentState>();
    // The model hub that links must name and that link checks ask.
    std::string hub_base{models::hub::kDefaultBase};
    // The recorder, the speech program and the speech-model download.
    std::shared_ptr<voice_input::VoiceState> voice = std::make_shared<voice_input::VoiceState>();
    // The installed plug-ins (the plugins folder's registry).
    std::shared_ptr<plugins::PluginRegistry> plugins;
    // What every plug-in run uses: the limits and the host services.
    plugin_host::PluginRunner plugin_runner;
    // The same host services as the runner's, as their own record: the
    // window's plug-in log view reads its lines.
    std::shared_ptr<host::DesktopHostServices> plugin_services;
};

// "0.2.0": the plug-in host interface this program offers.
std::string host_api_version();

// Builds the state: loads the settings (defaults when missing or unreadable),
// stores the normalised record back at once so the row is always complete,
// and hands it to the runtime; makes the runtime dormant on the selected
// model when auto-load is on; puts the stored folder grants in force (a
// failure there is logged and leaves none in force). Throws CoreError.
AppState new_app_state(DataLayout layout, std::shared_ptr<storage::Storage> storage,
                       std::shared_ptr<llama::runtime::Runtime> runtime);

// "cannot initialize application state: <error>"
std::string state_init_error(const core::CoreError& error);

// The hardware monitor: every `interval` a machine snapshot goes to
// `deliver`, then `after_snapshot` runs (the idle-unload check). The thread is
// named "sorvanel-hardware" and runs until the process ends.
struct MonitorHooks {
    std::function<void(core::HardwareProfile)> deliver;
    std::function<void()> after_snapshot;
    std::function<core::HardwareProfile()> measure;  // the real machine when empty
    std::chrono::milliseconds interval{20'000};
};
// False (after a WARN) when the thread could not be started.
bool start_hardware_monitor(MonitorHooks hooks);

// One idle-unload pass: unloads a model left unused past the idle limit,
// leaving it dormant, and logs what happened. Never waits for a lock a load
// or a generation holds, and never throws.
void idle_unload_pass(llama::runtime::Runtime& runtime,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The start-up model recovery: when the runtime is dormant (the last model
// was selected and auto-load is on), loads it; a refused load is logged as
// WARN "startup model recovery failed" with its code and leaves the runtime
// failed. Never throws a CoreError.
void recover_model_at_startup(llama::runtime::Runtime& runtime);
// Runs it once on a thread of its own that is never joined; false (after a
// WARN) when the thread could not be started.
bool start_recovery(const std::shared_ptr<llama::runtime::Runtime>& runtime);

// The monitor the setup step starts: each snapshot replaces the runtime's,
// then the idle-unload pass runs. The thread holds only the runtime.
bool start_runtime_monitor(const std::shared_ptr<llama::runtime::Runtime>& runtime);

}  // namespace sorvanel::desktop::state
