/*
 * Loads, switches, restarts and stops the model, and checks whether the server executable can be
 * used. A start or switch lets the runtime finish the load first and then has remember_choice
 * update the settings, so a load that throws leaves them as they were. A recheck goes through
 * recheck_backend, which examines the executable the runtime holds or searches for one, and yields
 * a BackendStatus. to_json turns that verdict into the answer and debug_form into log text. When
 * asked to retry after a ready verdict, recheck_runtime may also hand load_after_recheck to a
 * detached thread.
 */
#include "commands/runtime_control_commands.hpp"

// The commands take no runtime lock of their own: the runtime orders its
// loads and unloads. Only start_runtime and switch_model touch the settings,
// after the load, under the settings lock, and only while the runtime still
// shows the model they loaded, so overlapping requests never store a model
// that no longer runs.

#include "app/state.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/binary.hpp"
#include "sorvanel/llama/capabilities.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/probe_run.hpp"
#include "sorvanel/llama/switch.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/platform/thread_name.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

namespace sorvanel::desktop::commands {
namespace {

namespace rt = llama::runtime;
namespace log = core::log;
using core::json::Json;

// Used for the verdict and the reload; discover logs under the runtime's own target instead.
constexpr std::string_view kLogTarget = "sorvanel_desktop::commands";
constexpr std::string_view kUnknownVersion = "unknown version";

using core::text::debug_quoted;

// Records the model as the settings' choice while the runtime still shows it.
void remember_choice(state::AppState& state, const std::string& model_id) {
    // Held from the load to the save, because the whole record is written back: a settings command
    // saving in between would lose its change.
    const std::lock_guard settings_lock(*state.settings_lock);
    core::AppSettings settings = storage::load_settings(*state.storage);
    // Read after the lock is taken, since waiting for it may have taken long enough for another
    // request to change the model. If this request loaded "a" and a later one has since switched
    // to "b", the status shows "b", the test below is false and the selection stays as stored.
    const auto status = state.runtime->read_status();
    // A model that is still loading counts as shown, for instance when it is being loaded again.
    // In the remaining states no model matches.
    const bool shown =
        std::visit(core::Overloaded{
                       [&](const rt::status::Ready& s) { return s.model.model_id == model_id; },
                       [&](const rt::status::Loading& s) { return s.model_id == model_id; },
                       [](const auto&) { return false; },
                   },
                   status);
    if (shown) settings.selected_model_id = model_id;
    storage::save_settings(*state.storage, settings);
}

// The risk is accepted only by an explicit true; an absent flag means No. Callers read it before
// they load, so a refused argument changes nothing.
rt::AcceptRisk accept_risk(const Call& call) {
    return call.args().optional_boolean("acceptRisk").value_or(false) ? rt::AcceptRisk::Yes
                                                                      : rt::AcceptRisk::No;
}

Json start_runtime(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string model_id = call.args().text("modelId");
    const rt::AcceptRisk risk = accept_risk(call);
    const rt::LoadedModel loaded = rt::load(*state.runtime, model_id, risk);
    // Reached only when the load did not throw.
    remember_choice(state, model_id);
    // Describes the model this call loaded, even if another request has replaced it by now.
    return rt::to_json(loaded);
}

Json switch_model(Call& call) {
    auto& state = call.state<state::AppState>();
    const std::string model_id = call.args().text("modelId");
    // Unlike acceptRisk this flag is not read as optional: the caller states whether running
    // generations may be interrupted.
    const auto interrupt = call.args().boolean("interruptGeneration")
                               ? rt::InterruptGenerations::Yes
                               : rt::InterruptGenerations::No;
    const rt::AcceptRisk risk = accept_risk(call);
    // The snapshot is passed as a function, not as a value, so the switch can measure the machine
    // at the moment it needs the figures and not before it began.
    const rt::LoadedModel loaded = rt::switch_loaded_model(
        *state.runtime, model_id, interrupt, risk, [] { return platform::machine_snapshot(); });
    remember_choice(state, model_id);
    return rt::to_json(loaded);
}

// Takes no model id and leaves the settings alone; the runtime decides what to load again.
Json restart_runtime(Call& call) {
    auto& state = call.state<state::AppState>();
    return rt::to_json(rt::restart(*state.runtime));
}

// The selected model stays in the settings. The status is read after the unload, so it can already
// show a load that another request began in between.
Json stop_runtime(Call& call) {
    auto& state = call.state<state::AppState>();
    rt::unload(*state.runtime);
    return rt::to_json(state.runtime->read_status());
}

// The first look for an executable after start-up found none.
BackendStatus discover(rt::Runtime& runtime) {
    llama::binary::BackendInfo found;
    try {
        found = llama::binary::find_backend();
    } catch (const core::CoreError& error) {
        // A failed search is a verdict, not an error of the command. The runtime's cells stay
        // empty, so the next recheck searches again.
        return backend_status::NotFound{core::fmt_error(error)};
    }
    log::info(rt::kLogTarget, "inference backend found on recheck",
              {{"path", llama::path_display(found.path)}});
    try {
        // Done before set_backend, so that whoever finds the backend in the runtime also finds its
        // capabilities, provided the probe succeeded. If the probe throws, nothing is stored for
        // them.
        runtime.set_capabilities(llama::capabilities::probe_capabilities(found));
    } catch (const core::CoreError&) {
        // A server that cannot list its options still serves with the
        // permissive record; the verdict is about the executable alone.
    }
    runtime.set_backend(found);
    // The cell is set once, so a recheck running at the same time may have stored its own find
    // first. Reading it back makes the verdict name the executable the runtime really holds.
    const auto held = runtime.backend().value_or(found);
    return backend_status::Ready{llama::path_display(held.path), held.version};
}

// A second look at the executable the runtime already holds; nothing in the
// runtime changes, whatever the run says.
BackendStatus examine(const llama::binary::BackendInfo& backend) {
    const std::string path = llama::path_display(backend.path);
    // With an error code the test does not throw: a path that cannot be looked at reads as no
    // regular file, hence Missing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(backend.path, ec)) return backend_status::Missing{path};
    // Declared outside the try block because the output is judged after it.
    std::optional<platform::CapturedOutput> ran;
    try {
        ran = llama::run_probe(backend.path, "--version");
    } catch (const platform::SpawnError& error) {
        // The file can vanish between the test above and the start, which is the same finding as
        // Missing. Other start errors, such as a refused permission, mean the system would not run
        // it: Blocked.
        if (error.os_error() == ENOENT || error.os_error() == ENOTDIR)
            return backend_status::Missing{path};
        return backend_status::Blocked{path, core::io_error_text(error.os_error())};
    }
    const platform::CapturedOutput& run = *ran;
    // Judged before the exit status, which only counts for a process that ended by itself.
    if (run.end != platform::CaptureEnd::Exited) {
        return backend_status::Broken{
            path, "no answer to --version within " + llama::limit_text(llama::kProbeTimeLimit)};
    }
    if (!run.status.success()) {
        // A process ended by a signal reads as 128 + the signal, as a shell
        // shows it.
        const int code = run.status.code().value_or(128 + run.status.signal().value_or(0));
        // Eight hexadecimal digits of the unsigned value. Exit code 1 reads 0x00000001; an end by
        // signal 11 gives 128 + 11 = 139 and reads 0x0000008B; a negative code such as -1 reads
        // 0xFFFFFFFF.
        return backend_status::Broken{
            path, fmt::format("exit status 0x{:08X}", static_cast<std::uint32_t>(code))};
    }
    // The error stream is preferred, and standard output is used only when that is empty.
    const std::string& output = run.err.empty() ? run.out : run.err;
    // A clean exit is enough for Ready: output without a recognisable version changes only the
    // version text.
    return backend_status::Ready{
        path, llama::binary::parse_version(output).value_or(std::string(kUnknownVersion))};
}

Json recheck_runtime(Call& call) {
    auto& state = call.state<state::AppState>();
    const bool retry = call.args().boolean("retry");
    // A shared owner of its own, which the detached thread copies: the runtime then outlives this
    // call for as long as the load runs.
    const std::shared_ptr<rt::Runtime> runtime = state.runtime;
    const BackendStatus verdict = recheck_backend(*runtime);
    if (retry && std::holds_alternative<backend_status::Ready>(verdict)) {
        // Read once: the same status decides whether to reload and later which kind of reload the
        // thread performs. A runtime in another state, such as Ready or Loading, is left alone.
        const auto status = runtime->read_status();
        if (std::holds_alternative<rt::status::Dormant>(status) ||
            std::holds_alternative<rt::status::Failed>(status)) {
            // Detached because a load can take long. The answer carries the verdict on the
            // executable only and does not wait for the load.
            platform::start_detached("sorvanel-load",
                                     [status, runtime] { load_after_recheck(status, runtime); });
        }
    }
    return to_json(verdict);
}

}  // namespace

Json to_json(const BackendStatus& status) {
    Json out = Json::object();
    // There is no catch-all branch, so a new alternative in BackendStatus does not compile until
    // it gets its own keys here.
    std::visit(core::Overloaded{
                   [&](const backend_status::Ready& s) {
                       out["state"] = "ready";
                       out["path"] = s.path;
                       out["version"] = s.version;
                   },
                   [&](const backend_status::Missing& s) {
                       out["state"] = "missing";
                       out["path"] = s.path;
                   },
                   [&](const backend_status::Blocked& s) {
                       out["state"] = "blocked";
                       out["path"] = s.path;
                       out["detail"] = s.detail;
                   },
                   [&](const backend_status::Broken& s) {
                       out["state"] = "broken";
                       out["path"] = s.path;
                       out["detail"] = s.detail;
                   },
                   [&](const backend_status::NotFound& s) {
                       out["state"] = "not_found";
                       out["detail"] = s.detail;
                   },
               },
               status);
    return out;
}

std::string debug_form(const BackendStatus& status) {
    // Doubled braces are fmt's escape for a single one: a missing /opt/server reads Missing {
    // path: "/opt/server" }.
    return std::visit(core::Overloaded{
                          [](const backend_status::Ready& s) {
                              return fmt::format("Ready {{ path: {}, version: {} }}",
                                                 debug_quoted(s.path), debug_quoted(s.version));
                          },
                          [](const backend_status::Missing& s) {
                              return fmt::format("Missing {{ path: {} }}", debug_quoted(s.path));
                          },
                          [](const backend_status::Blocked& s) {
                              return fmt::format("Blocked {{ path: {}, detail: {} }}",
                                                 debug_quoted(s.path), debug_quoted(s.detail));
                          },
                          [](const backend_status::Broken& s) {
                              return fmt::format("Broken {{ path: {}, detail: {} }}",
                                                 debug_quoted(s.path), debug_quoted(s.detail));
                          },
                          [](const backend_status::NotFound& s) {
                              return fmt::format("NotFound {{ detail: {} }}",
                                                 debug_quoted(s.detail));
                          },
                      },
                      status);
}

BackendStatus recheck_backend(rt::Runtime& runtime) {
    const auto held = runtime.backend();
    // Only discover writes to the runtime, and only when it held no executable; an executable once
    // held is examined again but not replaced.
    BackendStatus verdict = held ? examine(*held) : discover(runtime);
    if (const auto* ready = std::get_if<backend_status::Ready>(&verdict)) {
        log::info(kLogTarget, "inference backend checked: ready",
                  {{"path", ready->path}, {"version", ready->version}});
    } else {
        // The whole verdict is logged, because the fields differ from one alternative to the next.
        log::warn(kLogTarget, "inference backend checked: not usable",
                  {{"other", debug_form(verdict)}});
    }
    return verdict;
}

// Works from the status seen before the thread started, not from a fresh one. Nobody waits for the
// result, so a CoreError ends in the log here.
void load_after_recheck(const rt::RuntimeStatus& status,
                        const std::shared_ptr<rt::Runtime>& runtime) {
    try {
        if (std::holds_alternative<rt::status::Failed>(status)) {
            rt::restart(*runtime);
        } else {
            // ensure_loaded names no model; the choice is left to the runtime.
            rt::ensure_loaded(*runtime);
        }
    } catch (const core::CoreError& error) {
        // The message can name model paths and carry server output.
        log::warn(kLogTarget, "model load after recheck failed",
                  {{"code", core::error_code(error)}});
    }
}

// Every name must stand in the command table, otherwise add throws std::logic_error during set-up.
void register_runtime_control_commands(CommandRegistry& registry) {
    registry.add("start_runtime", start_runtime);
    registry.add("switch_model", switch_model);
    registry.add("restart_runtime", restart_runtime);
    registry.add("stop_runtime", stop_runtime);
    registry.add("recheck_runtime", recheck_runtime);
}

}  // namespace sorvanel::desktop::commands
