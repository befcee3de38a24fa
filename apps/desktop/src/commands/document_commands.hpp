#pragma once

// The documents view: opening, listing and closing documents, planning a
// task over one, and running a task on a thread of its own
// ("sorvanel-document") that reports on `documents://task`, with its cancel.

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "commands/registry.hpp"

#include "sorvanel/documents/chunks.hpp"

#include <string>

namespace sorvanel::desktop::commands {

struct DocumentTaskRequest {
    std::string document_id;
    documents::TaskKind task = documents::TaskKind::Summarize;
    std::string input;
};

// Starts the run and answers {"run_id", "plan"}; the work goes on in the
// thread. Throws CoreError before anything is registered.
core::json::Json start_document_task(const AppHandle& app, const state::AppState& state,
                                     const DocumentTaskRequest& request);

// Raises the run's flag and stops its generation in flight. NotFound
// "document run <id>" when no such run is going.
void cancel_document_task(const state::AppState& state, const std::string& run_id);

// Set-up only.
void register_document_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
