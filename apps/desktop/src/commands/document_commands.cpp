/*
 * Runs tasks over open documents and answers the commands around them. Starting one checks the
 * request, gathers the document and the model's details into one input, plans it, enters a run in
 * a shared table and hands the work to a detached thread. That thread splits the text, works
 * through the selected parts, sends events as it goes and takes the run out of the table before
 * its closing event. Cancelling works through the same table: it sets a flag that the thread polls
 * through a hook, and stops the generation whose id the thread last noted there. The table's mutex
 * guards both sides, so it is held briefly and never across a call into the runtime.
 */
#include "commands/document_commands.hpp"

#include "services/diagnostics_report.hpp"
#include "services/privacy_filter.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/library.hpp"
#include "sorvanel/documents/runner.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/platform/thread_name.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;
namespace runtime = llama::runtime;
namespace chunks = documents::chunks;
namespace task = documents::task;

inline constexpr const char* kLogTarget = "sorvanel_desktop::documents";

// The spellings a request may use for its task. plan_document_task dereferences the parsed kind
// without a check, so each word here must be one that parse_task_kind accepts.
const std::vector<std::string_view> kTaskWords = {"summarize", "ask", "translate"};

// Everything a task thread owns.
struct TaskThread {
    AppHandle app;
    // Empty until start_document_task draws a free id under the table's lock.
    std::string run_id;
    std::string document_id;
    documents::TaskInput input;
    // Shared ownership, here and in `runs`, because the thread is detached: nobody joins it, so it
    // has to keep the runtime and the table alive by itself.
    std::shared_ptr<runtime::Runtime> runtime;
    std::shared_ptr<state::DocumentRuns> runs;
};

void emit_task_event(const AppHandle& app, const Json& event) {
    app.emit(EventName::DocumentTask, event);
}

// The two members that every event of a run begins with; callers add their own. The run id lets a
// receiver tell apart runs that go on at the same time.
Json event_of(std::string_view kind, const std::string& run_id) {
    Json event = Json::object();
    event["kind"] = kind;
    event["run_id"] = run_id;
    return event;
}

// A run no longer in the table was stopped from outside.
bool is_run_cancelled(state::DocumentRuns& runs, const std::string& run_id) {
    std::lock_guard lock(runs.mutex);
    const auto found = runs.runs.find(run_id);
    // cancel_document_task sets the flag but leaves the entry in place, so both the entry's
    // presence and its flag have to be looked at.
    return found == runs.runs.end() || found->second.cancelled;
}

// Notes which generation is in flight, so that cancel_document_task can stop it. A later id
// replaces the earlier one, and a run that has left the table is passed over without adding it
// again.
void record_generation_id(state::DocumentRuns& runs, const std::string& run_id,
                          const std::string& request_id) {
    std::lock_guard lock(runs.mutex);
    const auto found = runs.runs.find(run_id);
    if (found != runs.runs.end()) found->second.generation_id = request_id;
}

// Turns a progress item into an event from inside run_task. The item is taken by value so that a
// token's text can be moved into the JSON.
void emit_progress(const AppHandle& app, const std::string& run_id, task::TaskProgress item) {
    std::visit(core::Overloaded{
                   [&](const task::PassProgress& pass) {
                       Json event = event_of("pass", run_id);
                       event["index"] = pass.index;
                       event["total"] = pass.total;
                       emit_task_event(app, event);
                   },
                   [&](task::TokenProgress& token) {
                       Json event = event_of("token", run_id);
                       event["text"] = std::move(token.text);
                       emit_task_event(app, event);
                   },
               },
               item);
}

std::string_view kind_label(documents::TaskKind kind) {
    switch (kind) {
        case documents::TaskKind::Summarize:
            return "Summarize";
        case documents::TaskKind::Ask:
            return "Ask";
        case documents::TaskKind::Translate:
            return "Translate";
    }
    // Reached only by a value outside the enumerators; the label goes to the log alone.
    return "Summarize";
}

// Writes the failure to the log and then sends the closing "failed" event. The log gets the
// document's length in characters, not its text, and the message only after log_safe_text; the
// event carries the message as it is. `chunk_count` counts all parts of the split, `passes` just
// the selected ones.
void report_failure(const TaskThread& work, const core::CoreError& error, std::size_t chunk_count,
                    std::size_t passes) {
    const core::CommandError record = core::to_command_error(error);
    core::log::error(kLogTarget, "a document task failed",
                     {{"run_id", work.run_id},
                      {"task", kind_label(work.input.kind)},
                      {"code", record.code},
                      {"context_length", work.input.context_length},
                      {"document_chars", core::text::char_count(work.input.text)},
                      {"chunks", chunk_count},
                      {"passes", passes},
                      {"detail", support::log_safe_text(record.message)}});
    Json event = event_of("failed", work.run_id);
    event["code"] = record.code;
    event["message"] = record.message;
    emit_task_event(work.app, event);
}

// Erasing an id that is not there does nothing, so this can be called whatever state the run is
// in.
void remove_run(state::DocumentRuns& runs, const std::string& run_id) {
    std::lock_guard lock(runs.mutex);
    runs.runs.erase(run_id);
}

// The body of the detached thread. The closure that calls it owns `work` until it returns, which
// is why the hooks below may hold references to it.
void run_thread(TaskThread& work) {
    const std::vector<chunks::TextPart> parts = chunks::split_for_budget(work.input);
    const chunks::Selection selection = chunks::select_parts(work.input.kind, parts);
    Json started = event_of("started", work.run_id);
    started["document_id"] = work.document_id;
    // The number of selected parts, not of all parts: with 12 parts and 5 selected, the event says
    // 5.
    started["passes"] = selection.positions.size();
    emit_task_event(work.app, started);

    const std::string& run_id = work.run_id;
    state::DocumentRuns& runs = *work.runs;
    // The first two hooks lock the table's mutex themselves, so they must not be called by code
    // that already holds it.
    const task::RunHooks hooks{
        [&] { return is_run_cancelled(runs, run_id); },
        [&](const std::string& request_id) { record_generation_id(runs, run_id, request_id); },
        [&](task::TaskProgress item) { emit_progress(work.app, run_id, std::move(item)); },
        task::runtime_token_counter(*work.runtime),
    };
    // After the try block exactly one of these two is set. The code below relies on that when it
    // reads `outcome` without a check once `failure` is ruled out.
    std::optional<task::TaskOutcome> outcome;
    std::optional<core::CoreError> failure;
    // Whatever run_task throws is caught, so that the run still leaves the table and a closing
    // event still goes out. A CoreError keeps its own code; anything else becomes a runtime error.
    try {
        outcome = task::run_task(task::runtime_generator(*work.runtime), work.input, run_id, hooks);
    } catch (const core::CoreError& error) {
        failure = error;
    } catch (const std::exception& error) {
        failure = core::CoreError::runtime(
            fmt::format("a background task ended unexpectedly: {}", error.what()));
    } catch (...) {
        failure = core::CoreError::runtime("a background task ended unexpectedly: unknown failure");
    }
    // Removed before the last event, so a cancel after it finds no run.
    remove_run(runs, run_id);

    if (failure) {
        report_failure(work, *failure, parts.size(), selection.positions.size());
        return;
    }
    if (outcome->cancelled) {
        // A cancelled run is no failure: it is not logged, and the text that the outcome holds is
        // sent along.
        Json event = event_of("cancelled", run_id);
        event["text"] = outcome->text;
        emit_task_event(work.app, event);
        return;
    }
    Json event = event_of("finished", run_id);
    event["document_id"] = work.document_id;
    event["text"] = outcome->text;
    event["coverage"] = chunks::coverage_json(outcome->coverage);
    event["coverage_key"] = chunks::coverage_key(outcome->coverage);
    event["fence_was_escaped"] = outcome->fence_was_escaped;
    event["looks_like_injection"] = outcome->looks_like_injection;
    emit_task_event(work.app, event);
}

// The ready model, or the no-model error.
runtime::status::Ready ready_model(runtime::Runtime& rt) {
    const runtime::RuntimeStatus status = rt.read_status();
    // Called for its exception only; the result is dropped. Both this check and the std::get below
    // read the same `status`, so a model unloaded in between cannot make the two disagree.
    task::context_length_or_error(status);
    return std::get<runtime::status::Ready>(status);
}

// Reads the request by hand and reports the first problem in the order object, `documentId`,
// `task`, `input`. For example, {"documentId": "d1", "task": "ask", "input": null} is accepted and
// leaves `input` empty.
DocumentTaskRequest read_task_request(const Json& value) {
    if (!value.is_object()) {
        throw core::json::JsonError(core::json::invalid_type(value, "struct DocumentTaskRequest"));
    }
    DocumentTaskRequest request;
    const auto id = value.find("documentId");
    if (id == value.end()) throw core::json::JsonError("missing field `documentId`");
    if (!id->is_string()) throw core::json::JsonError(core::json::invalid_type(*id, "a string"));
    request.document_id = id->get<std::string>();

    const auto kind = value.find("task");
    if (kind == value.end()) throw core::json::JsonError("missing field `task`");
    std::string word;
    // A task may come as a plain word or as an object with that word as its single key and null as
    // the value: {"ask": null} reads the same as "ask". An object with two keys, or {"ask": 1}, is
    // refused as an invalid type.
    if (kind->is_object() && kind->size() == 1 && kind->begin().value().is_null()) {
        word = kind->begin().key();
    } else if (kind->is_string()) {
        word = kind->get<std::string>();
    } else {
        throw core::json::JsonError(core::json::invalid_type(*kind, "a variant name"));
    }
    const auto parsed = documents::parse_task_kind(word);
    if (!parsed) throw core::json::JsonError(core::json::unknown_variant(word, kTaskWords));
    request.task = *parsed;

    // Absent and null both mean an empty input. Whether the task can do without one is left to
    // check_task_input when the run starts.
    const auto input = value.find("input");
    if (input != value.end() && !input->is_null()) {
        if (!input->is_string()) {
            throw core::json::JsonError(core::json::invalid_type(*input, "a string"));
        }
        request.input = input->get<std::string>();
    }
    return request;
}

Json open_document(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string path = call.args().path("path");
    return documents::library::open_document(*state.documents, path);
}

Json list_documents(Call& call) {
    auto& state = call.state<state::AppState>();
    return documents::library::list_documents(*state.documents);
}

Json close_document(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string id = call.args().text("id");
    documents::library::close_document(*state.documents, id);
    return nullptr;
}

// Answers the plan without starting a run. Unlike start_document_task it does not load a model, so
// it fails when none is ready.
Json plan_document_task(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string document_id = call.args().text("documentId");
    const auto kind = *documents::parse_task_kind(call.args().word("task", kTaskWords));

    const runtime::status::Ready ready = ready_model(*state.runtime);
    // Taken after the runtime was asked, so the documents are not locked during that call, and
    // held to the end because `document` is read until the plan is built.
    std::lock_guard lock(state.documents->mutex);
    const auto& document =
        documents::library::get_document(state.documents->documents, document_id);
    documents::TaskInput input;
    input.name = document.name;
    input.text = document.text;
    input.context_length = ready.model.context_length;
    input.kind = kind;
    input.thinking = ready.model.thinking;
    return chunks::plan_json(
        chunks::plan_task(input, document_id, document.estimated_tokens, document.truncated));
}

Json run_document_task(Call& call) {
    auto& state = call.state<state::AppState>();
    const DocumentTaskRequest request = call.args().record("request", read_task_request);
    return start_document_task(call.app(), state, request);
}

Json cancel_document_task_body(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string run_id = call.args().text("runId");
    cancel_document_task(state, run_id);
    return nullptr;
}

}  // namespace

Json start_document_task(const AppHandle& app, const state::AppState& state,
                         const DocumentTaskRequest& request) {
    // The order matters: the runtime gets a fresh machine snapshot before it may load a model, and
    // loading comes before ready_model, which throws when no model is ready.
    state.runtime->replace_snapshot(platform::machine_snapshot());
    runtime::ensure_loaded(*state.runtime);
    const runtime::status::Ready ready = ready_model(*state.runtime);
    task::check_task_input(request.task, request.input);

    documents::TaskInput input;
    std::uint32_t estimated_tokens = 0;
    bool truncated = false;
    {
        // The document is read only under this lock. What is needed later goes into `input` and
        // the two locals, and nothing below returns to the document table.
        std::lock_guard lock(state.documents->mutex);
        const auto& document =
            documents::library::get_document(state.documents->documents, request.document_id);
        input.name = document.name;
        input.text = document.text;
        estimated_tokens = document.estimated_tokens;
        truncated = document.truncated;
    }
    input.input = request.input;
    input.model_id = ready.model.model_id;
    input.context_length = ready.model.context_length;
    input.kind = request.task;
    input.thinking = ready.model.thinking;
    const chunks::DocumentTaskPlan plan =
        chunks::plan_task(input, request.document_id, estimated_tokens, truncated);
    // Refused before a run is registered, so a document without text causes no "started" event.
    if (plan.chunk_count == 0) {
        throw core::CoreError::invalid_input(
            fmt::format("{} holds no text to work with", input.name));
    }
    const core::AppSettings settings = storage::load_settings(*state.storage);
    // Every language other than German falls back to "en". The plan above is made before this is
    // set and so does not depend on it.
    input.ui_language = settings.language == core::UiLanguage::De ? "de" : "en";

    // `input` is moved from here on and must not be read again; the plan for the reply was made
    // earlier.
    auto work = std::make_unique<TaskThread>(TaskThread{app, std::string(), request.document_id,
                                                        std::move(input), state.runtime,
                                                        state.document_runs});
    {
        // Drawing the id and entering it happen under one lock, so two starts at once cannot
        // settle on the same id. The entry must exist before the thread starts, because
        // is_run_cancelled takes a missing run for a cancelled one.
        std::lock_guard lock(state.document_runs->mutex);
        do {
            work->run_id = core::ids::prefixed_id("run-");
        } while (state.document_runs->runs.contains(work->run_id));
        state.document_runs->runs.emplace(work->run_id, state::DocumentRun{});
    }
    // Kept apart because `work` is moved into the closure, while the id is still needed for the
    // clean-up and the reply.
    const std::string run_id = work->run_id;
    try {
        platform::start_detached("sorvanel-document",
                                 [work = std::move(work)]() mutable { run_thread(*work); });
    } catch (const std::system_error& error) {
        // A run that never started must not stay cancellable forever.
        remove_run(*state.document_runs, run_id);
        throw core::CoreError::runtime(
            fmt::format("cannot start the document task: {}", error.what()));
    }
    // The thread is already going, so its first events may reach the interface before this reply
    // does.
    Json reply = Json::object();
    reply["run_id"] = run_id;
    reply["plan"] = chunks::plan_json(plan);
    return reply;
}

// Only asks the run to stop and does not wait for it. The entry stays until run_thread removes it,
// so a second cancel before then succeeds as well.
void cancel_document_task(const state::AppState& state, const std::string& run_id) {
    std::optional<std::string> generation_id;
    {
        std::lock_guard lock(state.document_runs->mutex);
        const auto found = state.document_runs->runs.find(run_id);
        if (found == state.document_runs->runs.end()) {
            throw core::CoreError::not_found(fmt::format("document run {}", run_id));
        }
        found->second.cancelled = true;
        // The id is taken out under the lock and used after it: the run's hooks need the same
        // mutex, and holding it during the runtime call could block them. If no generation has
        // been noted yet, the flag alone stops the run.
        generation_id = found->second.generation_id;
    }
    if (generation_id) {
        try {
            runtime::cancel_generation(*state.runtime, *generation_id);
        } catch (const core::CoreError&) {
            // The generation may have just ended; the flag stops the rest.
        }
    }
}

void register_document_commands(CommandRegistry& registry) {
    registry.add("open_document", open_document);
    registry.add("list_documents", list_documents);
    registry.add("close_document", close_document);
    registry.add("plan_document_task", plan_document_task);
    registry.add("run_document_task", run_document_task);
    // The wrapper reads `runId` from the call; cancel_document_task itself takes the id directly,
    // so other code can use it without a Call.
    registry.add("cancel_document_task", cancel_document_task_body);
}

}  // namespace sorvanel::desktop::commands
