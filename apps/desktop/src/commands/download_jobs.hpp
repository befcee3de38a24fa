#pragma once

// The window's model download jobs: one thread per job runs the download and
// sends its progress as "models://download" events. Every job ends with
// exactly one of "done", "cancelled" or "failed", then leaves the registry.

#include "app/app_handle.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/models/descriptor.hpp"
#include "sorvanel/models/download.hpp"

#include <string>
#include <string_view>

namespace sorvanel::desktop::state {
struct AppState;
}

namespace sorvanel::desktop::commands {

enum class Restart { No, Yes };

// {"model_id", "state", ...the state's members}.
core::json::Json download_event(std::string_view model_id,
                                const models::download::DownloadState& state);

// Registers the model and starts its job; answers once the thread runs.
// Throws CoreError: InvalidInput "<id> is already installed" or "<id> is
// already downloading", Runtime "cannot start the download: …" (nothing is
// left registered then).
void start_download(const AppHandle& app, const state::AppState& state,
                    const models::ModelDescriptor& descriptor, Restart restart);

// Sets the cancel flag of `key`; NotFound "no download of <key>" when nothing
// runs under it. Does not wait.
void cancel_registered_download(const state::AppState& state, const std::string& key);

}  // namespace sorvanel::desktop::commands
