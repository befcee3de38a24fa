/*
 * Downloads models in the background, one detached thread per job. Starting a job claims the
 * model's id in a shared registry and receives a cancel flag in return; the thread then waits for
 * its turn, fetches the model and reports each state as an event. All reports pass through one
 * function that lets nothing follow a final state, which is how a job comes to a single ending.
 * The id is released last, after that ending was sent.
 */
#include "commands/download_jobs.hpp"

#include "app/state.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/platform/thread_name.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <variant>

namespace sorvanel::desktop::commands {
namespace {

namespace download = models::download;
using core::json::Json;

constexpr const char* kLogTarget = "sorvanel_desktop::commands";

// What a job's thread owns for its whole life.
struct Job {
    AppHandle app;
    models::ModelDescriptor descriptor;
    std::filesystem::path folder;
    // Shared, like the registry and the storage, so that the detached thread can outlast the call
    // that started it.
    std::shared_ptr<const download::HttpAgent> agent;
    // The flag the registry handed out for this id. It is read by the wait, the fetch and the
    // error handling alike.
    DownloadRegistry::Flag cancel;
    std::shared_ptr<DownloadRegistry> registry;
    std::shared_ptr<storage::Storage> storage;
    Restart restart = Restart::No;
};

// How many downloads may transfer at once, as the settings say now.
std::size_t concurrent_limit(const std::shared_ptr<storage::Storage>& storage) {
    core::AppSettings defaults;
    // Without a storage, or when reading it fails with a CoreError, the built-in default applies,
    // so unreadable settings do not stop a download.
    if (!storage) return defaults.max_concurrent_downloads;
    try {
        return storage::load_settings(*storage).max_concurrent_downloads;
    } catch (const core::CoreError& error) {
        core::log::warn(kLogTarget, "could not read the download limit; using the default",
                        {{"error", error.display()}});
        return defaults.max_concurrent_downloads;
    }
}

bool is_final(const download::DownloadState& state) {
    return std::holds_alternative<download::state::Done>(state) ||
           std::holds_alternative<download::state::Cancelled>(state) ||
           std::holds_alternative<download::state::Failed>(state);
}

void download_thread(const Job& job) noexcept {
    const std::string& id = job.descriptor.id;
    bool ended = false;  // a final event went out
    // Drops everything after the first final state. If Done went out and a later step throws, the
    // Failed that follows is swallowed.
    auto send = [&](const download::DownloadState& state) {
        if (ended) return;
        ended = is_final(state);
        job.app.emit(EventName::ModelDownload, download_event(id, state));
    };
    try {
        // The limit is read once, before the wait, so a setting changed later does not reach a job
        // already in the queue. When no turn is given, nothing is fetched and the job falls
        // through to the Cancelled below.
        const bool turn =
            job.registry->wait_for_turn(id, concurrent_limit(job.storage), *job.cancel,
                                        [&] { send(download::state::Queued{}); });
        if (turn) {
            // Gives the turn back on every way out of this block, exceptions included. It exists
            // only once a turn was given, so end_turn is not called for a job that never had one.
            struct EndTurn {
                DownloadRegistry& registry;
                ~EndTurn() { registry.end_turn(); }
            } end_turn{*job.registry};
            try {
                download::DownloadOptions options;
                options.free_disk_bytes = platform::free_disk_bytes(job.folder.string());
                options.restart = job.restart == Restart::Yes;
                download::fetch_model(*job.agent, job.descriptor, job.folder, *job.cancel, options,
                                      send);
            } catch (const core::CoreError& error) {
                // An error that arrives after a cancel is taken as its consequence: nothing is
                // sent here, and the job ends as Cancelled.
                if (!*job.cancel) {
                    const core::CommandError record = core::to_command_error(error);
                    send(download::state::Failed{record.code, record.message});
                }
            }
        }
    } catch (const std::exception& error) {
        const core::CommandError record = core::to_command_error(core::CoreError::runtime(
            std::string("the download ended unexpectedly: ") + error.what()));
        send(download::state::Failed{record.code, record.message});
    }
    // A cancel seen while waiting, connecting, verifying or between attempts
    // still ends the job with one event the interface can act on.
    if (!ended) send(download::state::Cancelled{});
    // Until this point another start for the same id is refused as already downloading, so two
    // jobs do not write the same model.
    job.registry->remove(id);
}

}  // namespace

// Only two states add members: Downloading its byte counts and speed, Failed its code and message.
// Any other, such as Done, is sent with `model_id` and `state` alone.
Json download_event(std::string_view model_id, const download::DownloadState& state) {
    Json out = Json::object();
    out["model_id"] = std::string(model_id);
    out["state"] = std::string(download::state_word(state));
    std::visit(core::Overloaded{
                   [&](const download::state::Downloading& d) {
                       out["received_bytes"] = d.received_bytes;
                       out["total_bytes"] = core::json::opt(d.total_bytes);
                       out["bytes_per_second"] = d.bytes_per_second;
                   },
                   [&](const download::state::Failed& f) {
                       out["code"] = f.code;
                       out["message"] = f.message;
                   },
                   [](const auto&) {},
               },
               state);
    return out;
}

void start_download(const AppHandle& app, const state::AppState& state,
                    const models::ModelDescriptor& descriptor, Restart restart) {
    // Refers to the caller's descriptor and not to the job's, so it is still valid in the catch
    // below after `job` was moved away.
    const std::string& id = descriptor.id;
    if (models::store::is_installed(state.layout.models, id))
        throw core::CoreError::invalid_input(id + " is already installed");
    // Claims the id; an empty result means that a job already holds it. The installed check comes
    // first, so its failure leaves nothing to release.
    auto flag = state.downloads->add(id);
    if (!flag) throw core::CoreError::invalid_input(id + " is already downloading");
    Job job{app,  descriptor,      state.layout.models, state.download_agent,
            flag, state.downloads, state.storage,       restart};
    try {
        platform::start_detached("sorvanel-download",
                                 [job = std::move(job)] { download_thread(job); });
    } catch (const std::system_error& error) {
        state.downloads->remove(id);
        throw core::CoreError::runtime(std::string("cannot start the download: ") + error.what());
    }
}

// The Cancelled event comes later, from the job's own thread, once it notices the flag.
void cancel_registered_download(const state::AppState& state, const std::string& key) {
    if (!state.downloads->cancel(key)) throw core::CoreError::not_found("no download of " + key);
}

}  // namespace sorvanel::desktop::commands
