#pragma once

// The inference runtime: the one object through which the program reaches
// local inference. It is built once per process and shared by handle; it
// knows the server executable and what it supports, keeps the latest
// machine snapshot and the user's choices, and holds the lifecycle state
// with the locks and counters that keep loads, unloads and generations
// apart.
//
// Lock order: the generation lock, then the lifecycle lock, then the state
// lock (or the selected-model lock). The state lock is only ever held for a
// copy or a swap, never while a server starts or stops or a request is made
// to it: releasing a server (which touches files) happens after it is let go.

#include "sorvanel/core/hardware.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/core/thinking.hpp"
#include "sorvanel/llama/architectures.hpp"
#include "sorvanel/llama/binary.hpp"
#include "sorvanel/llama/cancel_registry.hpp"
#include "sorvanel/llama/capabilities.hpp"
#include "sorvanel/llama/server.hpp"
#include "sorvanel/models/store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

namespace sorvanel::llama::runtime {

inline constexpr std::string_view kLogTarget = "sorvanel_llama::runtime";
// The reason a runtime without a server reports (a translation key).
inline constexpr std::string_view kBackendMissing = "runtime.backend_missing";

// The model a server serves, as the caller of a load and the status see it.
struct LoadedModel {
    std::string model_id;
    std::string backend;  // the server's version label
    core::AcceleratorKind accelerator = core::AcceleratorKind::Cpu;
    std::uint32_t context_length = 0;
    std::uint32_t gpu_layers = 0;
    std::uint32_t threads = 0;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::int64_t loaded_at = 0;  // Unix seconds
    std::uint64_t load_ms = 0;
    core::ThinkingMode thinking = core::ThinkingMode::Unknown;
    // Why `threads` has its value; a busy machine gets fewer threads than
    // the plan asked for.
    ThreadsBasis threads_basis = ThreadsBasis::Plan;
    bool operator==(const LoadedModel&) const = default;
};

// The eleven keys in declared order, then "threads_basis".
core::json::Json to_json(const LoadedModel& model);

// What the Running state owns; dropping it stops the server.
struct RunningModel {
    std::unique_ptr<server::RunningBackend> server_handle;
    LoadedModel loaded;
    core::ModelProfile model_profile;
};

// The internal lifecycle state.
namespace state {
struct Idle {};
struct Dormant {
    std::string model_id;
};
struct Loading {
    std::string model_id;
};
struct Running {
    std::unique_ptr<RunningModel> model;
};
struct Failed {
    std::string code;
    std::string message;
};
}  // namespace state
using RuntimeState =
    std::variant<state::Idle, state::Dormant, state::Loading, state::Running, state::Failed>;

// What callers see.
namespace status {
struct NotConfigured {
    std::string reason;
    bool operator==(const NotConfigured&) const = default;
};
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Dormant {
    std::string model_id;
    bool operator==(const Dormant&) const = default;
};
struct Loading {
    std::string model_id;
    bool operator==(const Loading&) const = default;
};
struct Ready {
    LoadedModel model;
    bool operator==(const Ready&) const = default;
};
struct Failed {
    std::string code;
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace status
using RuntimeStatus = std::variant<status::NotConfigured, status::Idle, status::Dormant,
                                   status::Loading, status::Ready, status::Failed>;

// {"state": ...} first, then the variant's keys; Ready has the model's keys
// inline.
core::json::Json to_json(const RuntimeStatus& status);

struct Overrides {
    std::optional<std::uint32_t> context_length;
    std::optional<std::uint32_t> threads;
    bool operator==(const Overrides&) const = default;
};

// What construction found; a test can build a runtime from parts.
struct RuntimeParts {
    std::shared_ptr<const models::store::ModelStore> model_store;
    core::HardwareProfile snapshot;
    std::optional<binary::BackendInfo> backend;
    std::optional<capabilities::BackendCapabilities> capabilities;
    // The processors idle right now (platform::sample_idle_processors over a
    // short window), asked just before a server start; none when unknown.
    // Empty: the real sampler. Tests hand in a fixed figure.
    std::function<std::optional<double>()> idle_sampler = {};
};

// Every method may be called from any thread.
class Runtime {
public:
    explicit Runtime(RuntimeParts parts);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const std::shared_ptr<const models::store::ModelStore>& model_store() const {
        return m_model_store;
    }

    RuntimeStatus read_status();

    // Set-once cells: a setter that finds the cell filled keeps the old value
    // and answers false. While a probe started by `start_backend_probe` runs,
    // the readers wait for its outcome.
    std::optional<binary::BackendInfo> backend() const;
    bool set_backend(binary::BackendInfo backend);
    std::optional<capabilities::BackendCapabilities> clone_capabilities() const;
    bool set_capabilities(capabilities::BackendCapabilities capabilities);

    core::HardwareProfile read_snapshot() const;
    void replace_snapshot(core::HardwareProfile profile);

    core::PerformanceProfile profile() const;
    void set_profile(core::PerformanceProfile profile);
    core::MemoryPolicy memory_policy() const;
    void set_memory_policy(core::MemoryPolicy policy);
    Overrides read_overrides() const;
    void set_overrides(Overrides overrides);
    std::optional<std::uint32_t> idle_limit() const;  // minutes; none: never
    void set_idle_limit(std::optional<std::uint32_t> minutes);

    // The processors idle right now, for capping the plan's threads. Blocks
    // for the sampling window. any thread
    std::optional<double> sample_idle_processors() const;

    void touch_activity();
    std::chrono::steady_clock::time_point last_activity() const;

    std::optional<std::string> selected_model() const;
    void set_selected_model(std::optional<std::string> model_id);

    // The state, for the operations that move it. Hold it only for a copy or
    // a swap; move a released RunningModel out and drop it after unlocking.
    class StateGuard {
    public:
        RuntimeState& operator*() { return *m_state; }
        RuntimeState* operator->() { return m_state; }

    private:
        friend class Runtime;
        StateGuard(std::mutex& mutex, RuntimeState& state) : m_lock(mutex), m_state(&state) {}
        std::unique_lock<std::mutex> m_lock;
        RuntimeState* m_state;
    };
    StateGuard lock_state();
    std::unique_lock<std::mutex> lock_lifecycle();
    std::mutex& generation_lock() { return m_generation_mutex; }
    // For the idle unload, which only ever tries it.
    std::mutex& lifecycle_lock() { return m_lifecycle_mutex; }

    std::atomic<std::uint64_t> generations_in_flight{0};
    CancelRegistry cancel_registry;  // the generations that can be cancelled, by id
    // Raised by one for every unload request before it waits for the
    // lifecycle lock, so a load under way sees it and gives up.
    std::atomic<std::uint64_t> lifecycle_counter{0};

    // Whether the server's library knows a model architecture.
    architectures::ArchitectureSupport architecture_supported(std::string_view name) const;

    // For `start_backend_probe`: from `hold_cells` to `release_cells` the
    // readers of the two cells wait.
    void hold_cells();
    void release_cells();

private:
    const std::shared_ptr<const models::store::ModelStore> m_model_store;

    mutable std::mutex m_cells_mutex;  // guards the three below
    mutable std::condition_variable m_cells_released;
    bool m_cells_held = false;
    std::optional<binary::BackendInfo> m_backend;
    std::optional<capabilities::BackendCapabilities> m_capabilities;

    mutable std::shared_mutex m_snapshot_mutex;  // guards m_snapshot
    core::HardwareProfile m_snapshot;

    std::mutex m_state_mutex;  // guards m_state
    RuntimeState m_state = state::Idle{};

    mutable std::mutex m_choices_mutex;  // guards the four choices below
    core::PerformanceProfile m_profile = core::PerformanceProfile::Balanced;
    core::MemoryPolicy m_policy = core::MemoryPolicy::Balanced;
    Overrides m_overrides;
    std::optional<std::uint32_t> m_idle_limit;

    const std::function<std::optional<double>()> m_idle_sampler;

    mutable std::mutex m_activity_mutex;  // guards m_last_activity
    std::chrono::steady_clock::time_point m_last_activity;

    mutable std::mutex m_selected_mutex;  // guards m_selected_model
    std::optional<std::string> m_selected_model;

    std::mutex m_lifecycle_mutex;
    std::mutex m_generation_mutex;
};

// Builds the runtime for a models folder: creates the folder, removes the
// staging files of imports that no longer run, takes a machine snapshot,
// looks for the server and probes it. Only a folder that cannot be created
// fails (Io "cannot create <folder>: <error>"); a missing or unreadable
// server is logged and leaves the runtime not configured or unprobed.
std::shared_ptr<Runtime> create_runtime(const std::filesystem::path& models_folder);

// The same runtime without looking for the server: a console run that never
// starts one spares itself the probe (two runs of the server) and calls
// `probe_backend` only when a verb needs the server.
std::shared_ptr<Runtime> create_unprobed_runtime(const std::filesystem::path& models_folder);

// Looks for the server and reads its options, once: a runtime that already
// knows its server is left as it is. A missing or unreadable server is logged
// and leaves the runtime not configured or unprobed. any thread
void probe_backend(Runtime& runtime);

// The same probe on a thread of its own, for a runtime that knows no server
// yet: the window's start goes on while the server is run three times, and
// whatever asks for the server or its options meanwhile waits for the
// outcome. When no thread can be started, the probe runs here.
void start_backend_probe(const std::shared_ptr<Runtime>& runtime);

// Removes every "*.gguf.importing" file of the folder whose lock can be
// taken. An import holds an exclusive flock on its staging file while it
// writes, and a file open elsewhere can still be deleted here, so a file
// that is locked belongs to a copy of the program that still imports it and
// is left alone. Returns how many were removed; never fails.
std::size_t remove_abandoned_imports(const std::filesystem::path& models_folder);

// The idle limit the settings ask for: a positive value as it is, 0 as
// never, absent as 2, 15 or 60 minutes for eco, balanced and performance.
std::optional<std::uint32_t> idle_limit_of(const core::AppSettings& settings);

// Hands the settings to the runtime in the fixed order: profile, memory
// policy, idle limit, overrides.
void apply_settings(Runtime& runtime, const core::AppSettings& settings);

}  // namespace sorvanel::llama::runtime
