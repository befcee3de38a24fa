#pragma once

// What a console run builds in place of the window's application state, and
// the global options that shape it. A console run opens no window, takes no
// single-copy lock and starts no monitor; it can run while the window is
// open on the same data folder, sharing the database through its busy
// time-out. The inference server is not even looked for until a verb needs
// it, so that the verbs that only read the catalogue or the models folder
// start quickly.

#include "app/paths.hpp"
#include "cli/load_progress.hpp"
#include "services/update.hpp"

#include "sorvanel/core/hardware.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/models/descriptor.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/plugins/registry.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/voice/binary.hpp"
#include "sorvanel/voice/capture_host.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvanel::desktop::cli {

// The streams of the console. Results go to `out` (printed by the entry),
// progress and side notes to `err`; the terminal chat and `runtime prompt`
// read `in`.
struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

struct GlobalOptions {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> model;
    std::optional<core::PerformanceProfile> profile;
    std::optional<core::MemoryPolicy> policy;
    // Every other word, the verb excluded, in order: the subcommand first.
    std::vector<std::string> positional;
};

// Reads the global options from every word but the verb's. Throws
// CoreError (InvalidInput) at the first option without a value or with a
// value outside its list.
GlobalOptions read_options(std::span<const std::string> words);

// Owned handles of one console run. The members are declared in the reverse
// of their release order, so the runtime (and a server it still runs) goes
// last. The plug-in host services (in the runner) go first, then the
// registry, then the layout.
struct CliContext {
    std::shared_ptr<llama::runtime::Runtime> runtime;
    std::shared_ptr<const models::store::ModelStore> model_store;
    std::shared_ptr<storage::Storage> storage;
    DataLayout layout;
    // The installed plug-ins and what a plug-in run uses.
    std::shared_ptr<plugins::PluginRegistry> plugins;
    plugin_host::PluginRunner plugin_runner;

    // The request settings of model downloads.
    std::shared_ptr<const models::download::HttpAgent> download_agent;
    // Where `update` asks.
    update::Feed update_feed;
    // The built-in catalogue, read once for the run.
    std::vector<models::ModelDescriptor> catalog;
    // A fresh machine snapshot, for the reports that do not use the
    // runtime's copy.
    std::function<core::HardwareProfile()> measure;
    // Looks for the inference server; `served_runtime` calls it.
    std::function<void(llama::runtime::Runtime&)> find_server;
    // The system's audio input and the lookup of the speech program, for the
    // `voice` verb; tests lay fakes over both.
    std::shared_ptr<voice::capture::CaptureHost> capture_host;
    std::function<voice::binary::SpeechBackend()> find_speech_backend;
    Console console;

    // How often a console run says a model is still loading, and the watcher
    // that says it (destroyed first, so it never outlives the runtime).
    std::chrono::milliseconds load_progress_every = kLoadProgressEvery;
    std::unique_ptr<LoadProgress> load_progress;

    CliContext() = default;
    CliContext(const CliContext&) = delete;
    CliContext& operator=(const CliContext&) = delete;
    // The end of a run stops the server it started, the normal way.
    ~CliContext();

    const std::filesystem::path& models_folder() const { return layout.models; }
    // The runtime, after looking for the inference server once: for the verbs
    // that plan, load or describe the server.
    llama::runtime::Runtime& served_runtime();
};

// What the set-up does with a stored settings row it cannot read: fail, or
// (for a verb that reports it) log it and go on with the defaults.
enum class UnreadableSettings { Fail, UseDefaults };

// The set-up of a console run, step after step; the first failure is thrown
// unchanged. Never writes the settings.
std::unique_ptr<CliContext> build_context(
    const GlobalOptions& options, Console console,
    UnreadableSettings unreadable_settings = UnreadableSettings::Fail);

// The set-up's last step: loads the model `--model` names, refusing one that
// does not fit. Throws the load's CoreError.
void load_first_model(CliContext& context, const GlobalOptions& options);

}  // namespace sorvanel::desktop::cli
