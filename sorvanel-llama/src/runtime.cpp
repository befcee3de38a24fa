/*
 * Holds what the program knows about its inference backend and the model it serves, and answers
 * questions about both from several threads. A probe fills two write-once cells, the backend and
 * its capabilities, and readers of either cell wait while a background probe has them held. The
 * model's life is a variant behind the state lock, which read_status turns into a reportable
 * status after checking that the server process is still alive. Settings, machine snapshot,
 * activity time and selected model sit behind locks of their own. Startup clears leftover imports,
 * builds the runtime and then probes, at once or on a detached thread.
 */
#include "sorvanel/llama/runtime.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/probe_run.hpp"
#include "sorvanel/platform/cpu_idle.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sorvanel::llama::runtime {

namespace fs = std::filesystem;
namespace log = core::log;
using core::Overloaded;
using core::json::Json;

namespace {

// Long enough for every processor to tick about twenty times (the kernel
// counts in hundredths of a second), short beside a model load.
constexpr std::chrono::milliseconds kIdleSampleWindow{200};

// The caller holds the state lock. Running is reported as Ready and must own a model, since its
// details are read through the pointer. NotConfigured has no matching state; read_status decides
// it beforehand.
RuntimeStatus status_of(const RuntimeState& state) {
    return std::visit(
        Overloaded{
            [](const state::Idle&) -> RuntimeStatus { return status::Idle{}; },
            [](const state::Dormant& s) -> RuntimeStatus { return status::Dormant{s.model_id}; },
            [](const state::Loading& s) -> RuntimeStatus { return status::Loading{s.model_id}; },
            [](const state::Running& s) -> RuntimeStatus { return status::Ready{s.model->loaded}; },
            [](const state::Failed& s) -> RuntimeStatus {
                return status::Failed{s.code, s.message};
            },
        },
        state);
}

}  // namespace

Json to_json(const LoadedModel& model) {
    Json out = Json::object();
    out["model_id"] = model.model_id;
    out["backend"] = model.backend;
    out["accelerator"] = core::accelerator_word(model.accelerator);
    out["context_length"] = model.context_length;
    out["gpu_layers"] = model.gpu_layers;
    out["threads"] = model.threads;
    out["port"] = model.port;
    out["pid"] = model.pid;
    out["loaded_at"] = model.loaded_at;
    out["load_ms"] = model.load_ms;
    out["thinking"] = core::thinking_mode_word(model.thinking);
    out["threads_basis"] = threads_basis_word(model.threads_basis);
    return out;
}

Json to_json(const RuntimeStatus& status) {
    return std::visit(
        Overloaded{
            [](const status::NotConfigured& s) {
                return Json{{"state", "not_configured"}, {"reason", s.reason}};
            },
            [](const status::Idle&) {
                return Json{{"state", "idle"}};
            },
            [](const status::Dormant& s) {
                return Json{{"state", "dormant"}, {"model_id", s.model_id}};
            },
            [](const status::Loading& s) {
                return Json{{"state", "loading"}, {"model_id", s.model_id}};
            },
            [](const status::Ready& s) {
                Json out = Json{{"state", "ready"}};
                // The model's fields are merged in beside "state" rather than nested. The merge
                // would overwrite equal names, so the model's own JSON must not gain a "state"
                // key.
                out.update(to_json(s.model));
                return out;
            },
            [](const status::Failed& s) {
                return Json{{"state", "failed"}, {"code", s.code}, {"message", s.message}};
            },
        },
        status);
}

// The idle clock starts at construction, so a runtime that has seen no activity yet counts its
// idle time from here.
Runtime::Runtime(RuntimeParts parts)
    : m_model_store(std::move(parts.model_store)),
      m_backend(std::move(parts.backend)),
      m_capabilities(std::move(parts.capabilities)),
      m_snapshot(std::move(parts.snapshot)),
      m_idle_sampler(std::move(parts.idle_sampler)),
      m_last_activity(std::chrono::steady_clock::now()) {}

// A sampler handed in at construction wins over everything else. An empty result means the figure
// is unknown, which is different from zero idle processors.
std::optional<double> Runtime::sample_idle_processors() const {
    if (m_idle_sampler) return m_idle_sampler();
#ifdef SORVANEL_TESTING
    // Test programs whose figures must not depend on how busy the machine
    // running them is fix the answer: a number, or "none" for unknown.
    if (const char* fixed = std::getenv("SORVANEL_TEST_IDLE_PROCESSORS")) {
        if (std::string_view(fixed) == "none") return std::nullopt;
        return std::strtod(fixed, nullptr);
    }
#endif
    return platform::sample_idle_processors(kIdleSampleWindow);
}

// Besides reporting, this is where a dead server is noticed: a Running state whose process has
// exited becomes Failed, and later reads repeat that failure until something else changes the
// state. The backend is asked for before the state lock is taken, so a wait for the probe does not
// block users of the state.
RuntimeStatus Runtime::read_status() {
    if (!backend()) return status::NotConfigured{std::string(kBackendMissing)};

    // A server found gone is dropped only after the state lock is let go:
    // releasing it rewrites the ownership records file.
    std::unique_ptr<RunningModel> released;
    // Locals are destroyed in reverse order, so this guard, declared after the released pointer,
    // unlocks before the model is destroyed. Swapping the two declarations would run the model's
    // cleanup under the lock.
    std::lock_guard lock(m_state_mutex);
    if (auto* running = std::get_if<state::Running>(&m_state)) {
        std::optional<int> code;
        try {
            code = running->model->server_handle->exit_code();
        } catch (const core::CoreError&) {
            // The system could not say: still running; the next read asks again.
        }
        // Tests whether there is an exit status, not its value: a server that ended with status 0
        // is just as gone and also counts as failed.
        if (code) {
            // The text is built before the model is moved out, because it reads the model's id;
            // assigning the new state then ends the life of what the running pointer refers to.
            std::string message =
                fmt::format("the backend for {} exited unexpectedly with status {}",
                            running->model->loaded.model_id, *code);
            released = std::move(running->model);
            m_state = state::Failed{"runtime", std::move(message)};
        }
    }
    return status_of(m_state);
}

// Waits until a probe in progress lets go of the cells, then returns a copy. The thread that is to
// release the cells must not call this while they are held, or it would wait for itself.
std::optional<binary::BackendInfo> Runtime::backend() const {
    std::unique_lock lock(m_cells_mutex);
    m_cells_released.wait(lock, [this] { return !m_cells_held; });
    return m_backend;
}

// The first value stays: a second call changes nothing and returns false. Unlike the readers, it
// doesn't wait for held cells, because the background probe writes through here while the hold is
// still on.
bool Runtime::set_backend(binary::BackendInfo backend) {
    std::lock_guard lock(m_cells_mutex);
    if (m_backend) return false;
    m_backend = std::move(backend);
    return true;
}

std::optional<capabilities::BackendCapabilities> Runtime::clone_capabilities() const {
    std::unique_lock lock(m_cells_mutex);
    m_cells_released.wait(lock, [this] { return !m_cells_held; });
    return m_capabilities;
}

// Makes readers of both cells wait from now on. The hold is a flag and not a count, so a single
// release ends it.
void Runtime::hold_cells() {
    std::lock_guard lock(m_cells_mutex);
    m_cells_held = true;
}

void Runtime::release_cells() {
    {
        std::lock_guard lock(m_cells_mutex);
        m_cells_held = false;
    }
    // Wakes every waiter, as readers of both cells sleep on the same condition; each checks the
    // flag again under the lock.
    m_cells_released.notify_all();
}

// Follows the same rule as set_backend: the first value stays, and a held cell can still be
// written.
bool Runtime::set_capabilities(capabilities::BackendCapabilities capabilities) {
    std::lock_guard lock(m_cells_mutex);
    if (m_capabilities) return false;
    m_capabilities = std::move(capabilities);
    return true;
}

core::HardwareProfile Runtime::read_snapshot() const {
    // Readers share this lock and copy the profile out, so they can plan from one consistent
    // snapshot while replace_snapshot swaps in another.
    std::shared_lock lock(m_snapshot_mutex);
    return m_snapshot;
}

void Runtime::replace_snapshot(core::HardwareProfile profile) {
    std::unique_lock lock(m_snapshot_mutex);
    m_snapshot = std::move(profile);
}

core::PerformanceProfile Runtime::profile() const {
    // One lock guards the profile, the memory policy, the overrides and the idle limit.
    std::lock_guard lock(m_choices_mutex);
    return m_profile;
}

void Runtime::set_profile(core::PerformanceProfile profile) {
    std::lock_guard lock(m_choices_mutex);
    m_profile = profile;
}

core::MemoryPolicy Runtime::memory_policy() const {
    std::lock_guard lock(m_choices_mutex);
    return m_policy;
}

void Runtime::set_memory_policy(core::MemoryPolicy policy) {
    std::lock_guard lock(m_choices_mutex);
    m_policy = policy;
}

Overrides Runtime::read_overrides() const {
    std::lock_guard lock(m_choices_mutex);
    return m_overrides;
}

void Runtime::set_overrides(Overrides overrides) {
    std::lock_guard lock(m_choices_mutex);
    m_overrides = overrides;
}

std::optional<std::uint32_t> Runtime::idle_limit() const {
    std::lock_guard lock(m_choices_mutex);
    return m_idle_limit;
}

void Runtime::set_idle_limit(std::optional<std::uint32_t> minutes) {
    std::lock_guard lock(m_choices_mutex);
    m_idle_limit = minutes;
}

void Runtime::touch_activity() {
    std::lock_guard lock(m_activity_mutex);
    // The steady clock keeps idle time right when the system's wall clock is changed.
    m_last_activity = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point Runtime::last_activity() const {
    std::lock_guard lock(m_activity_mutex);
    return m_last_activity;
}

std::optional<std::string> Runtime::selected_model() const {
    std::lock_guard lock(m_selected_mutex);
    return m_selected_model;
}

void Runtime::set_selected_model(std::optional<std::string> model_id) {
    std::lock_guard lock(m_selected_mutex);
    m_selected_model = std::move(model_id);
}

// The guard pairs the state with its held mutex. read_status locks the same mutex, so calling it
// while holding this guard on the same thread would deadlock.
Runtime::StateGuard Runtime::lock_state() { return StateGuard(m_state_mutex, m_state); }

std::unique_lock<std::mutex> Runtime::lock_lifecycle() {
    return std::unique_lock<std::mutex>(m_lifecycle_mutex);
}

architectures::ArchitectureSupport Runtime::architecture_supported(std::string_view name) const {
    // Goes through backend(), so it too waits for a background probe; without a backend the check
    // receives an empty optional.
    return architectures::architecture_supported(backend(), name);
}

// Deletes staging files left behind in the models folder and returns how many went. A folder that
// cannot be opened counts as nothing to remove. Names are matched by their ending, so
// "a.gguf.importing" qualifies and "a.gguf" does not.
std::size_t remove_abandoned_imports(const fs::path& models_folder) {
    constexpr std::string_view kStaging = ".gguf.importing";
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(models_folder, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (!core::text::from_utf8_lossy(path.filename().string()).ends_with(kStaging)) continue;
        // O_NOFOLLOW: a link named like a staging file is never followed to
        // lock (or judge) whatever it points at; it is left alone.
        const platform::Fd file = platform::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!file.valid()) continue;
        // The lock is tried without waiting, so a file that another holder has locked stays in
        // place. The unlink runs only once the lock is won, and only a successful unlink is
        // counted.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

std::shared_ptr<Runtime> create_runtime(const fs::path& models_folder) {
    auto runtime = create_unprobed_runtime(models_folder);
    probe_backend(*runtime);
    return runtime;
}

std::shared_ptr<Runtime> create_unprobed_runtime(const fs::path& models_folder) {
    std::error_code ec;
    fs::create_directories(models_folder, ec);
    if (ec) {
        // A chosen folder on a drive that is gone must not keep the program
        // from starting: the runtime works without models, the model list
        // says the folder is unavailable, and another folder can be chosen.
        core::log::warn(kLogTarget, "the models folder cannot be created",
                        {{"path", path_display(models_folder.string())},
                         {"error", core::io_error_text(ec.value())}});
    } else {
        remove_abandoned_imports(models_folder);
    }

    RuntimeParts parts;
    parts.model_store = std::make_shared<const models::store::ModelStore>(models_folder);
    parts.snapshot = platform::machine_snapshot();
    // The backend and capabilities are left empty here, so read_status answers NotConfigured until
    // a probe fills them.
    return std::make_shared<Runtime>(std::move(parts));
}

namespace {

// Fills the runtime's two cells from the server found, or logs why not.
void probe_into(Runtime& runtime) {
    std::optional<binary::BackendInfo> backend;
    try {
        backend = binary::find_backend();
        log::info(kLogTarget, "inference backend found",
                  {{"version", backend->version}, {"path", path_display(backend->path)}});
    } catch (const core::CoreError& e) {
        log::warn(kLogTarget, "no inference backend available", {{"error", e.display()}});
        // Both cells stay empty, so a later probe_backend call searches again.
        return;
    }
    try {
        runtime.set_capabilities(capabilities::probe_capabilities(*backend));
    } catch (const core::CoreError& e) {
        // Unreadable options do not rule the backend out: it is still stored below, with the
        // capabilities left empty.
        log::warn(kLogTarget, "cannot read the backend's options", {{"error", e.display()}});
    }
    // Comes last because the value is moved away after the capability probe has read it. It also
    // means that whoever sees a backend finds the capabilities already stored, if they could be
    // read.
    runtime.set_backend(std::move(*backend));
}

}  // namespace

void probe_backend(Runtime& runtime) {
    if (runtime.backend()) return;
    probe_into(runtime);
}

void start_backend_probe(const std::shared_ptr<Runtime>& runtime) {
    if (runtime->backend()) return;
    // Held before the thread starts, so a reader arriving right after this function returns waits
    // for the probe's answer instead of seeing empty cells.
    runtime->hold_cells();
    try {
        // The captured shared pointer keeps the runtime alive for as long as the detached thread
        // needs it.
        platform::start_detached("sorvanel-probe", [runtime] {
            // Released whatever the probe throws, so no reader waits forever.
            struct Release {
                Runtime& runtime;
                ~Release() { runtime.release_cells(); }
            } release{*runtime};
            probe_into(*runtime);
        });
    } catch (const std::system_error& e) {
        log::warn(kLogTarget, "cannot start the backend probe; probing here",
                  {{"error", e.what()}});
        // The release must come before the fallback: probe_backend first calls backend(), which
        // would wait forever on a hold that no thread is left to lift.
        runtime->release_cells();
        probe_backend(*runtime);
    }
}

// An explicit setting wins over the profile, and zero minutes means no limit. Under Eco, an unset
// value gives 2, a value of 30 gives 30, and 0 gives an empty result.
std::optional<std::uint32_t> idle_limit_of(const core::AppSettings& settings) {
    if (const auto minutes = settings.unload_after_idle_minutes) {
        if (*minutes == 0) return std::nullopt;
        return *minutes;
    }
    switch (settings.performance_profile) {
        case core::PerformanceProfile::Eco:
            return 2;
        case core::PerformanceProfile::Balanced:
            return 15;
        case core::PerformanceProfile::Performance:
            return 60;
    }
    return 15;
}

void apply_settings(Runtime& runtime, const core::AppSettings& settings) {
    runtime.set_profile(settings.performance_profile);
    runtime.set_memory_policy(settings.memory_policy);
    runtime.set_idle_limit(idle_limit_of(settings));
    // Both overrides are replaced together, so one that is absent from the settings clears its
    // earlier value.
    runtime.set_overrides({settings.context_length_override, settings.threads_override});
}

}  // namespace sorvanel::llama::runtime
