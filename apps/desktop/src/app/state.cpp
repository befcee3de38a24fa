#include "app/state.hpp"

#include "app/product.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/platform/thread_name.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/storage/storage.hpp"

#include <system_error>
#include <thread>

namespace sorvanel::desktop::state {

namespace log = core::log;

std::string host_api_version() { return std::string(plugins::kHostApiVersion); }

AppState new_app_state(DataLayout layout, std::shared_ptr<storage::Storage> storage,
                       std::shared_ptr<llama::runtime::Runtime> runtime) {
    const core::AppSettings settings = storage::load_settings(*storage);
    // A database that takes no writes in this run (a full disk, damage) must
    // not keep the window from starting: the stored record is read as it is.
    if (const auto refusal = storage::health(*storage).write_refusal())
        log::warn(kLogTarget, "the settings are not written back", {{"error", refusal->display()}});
    else
        storage::save_settings(*storage, settings);
    llama::runtime::apply_settings(*runtime, settings);
    // The last model waits, dormant, for the recovery thread or the first
    // request that needs it; nothing is loaded while the window is built.
    if (settings.auto_load_last_model && settings.selected_model_id)
        llama::runtime::set_dormant(*runtime, *settings.selected_model_id);

    AppState state;
    state.layout = std::move(layout);
    state.storage = std::move(storage);
    state.runtime = std::move(runtime);
    state.host_api_version = host_api_version();
    state.download_agent = std::make_shared<const models::download::HttpAgent>(
        models::download::http_agent(product::kName, product::kVersion));
    // The catalogue's hub, which a test build may point at a loopback stand-in.
    state.hub_base = models::catalog::hub_base();
    state.plugins = plugins::registry::open_registry(state.layout.plugins, state.host_api_version);
    try {
        agent::reload_grants(*state.agent, *state.storage);
    } catch (const core::CoreError& e) {
        log::warn(kLogTarget, "could not restore the agent's granted folders",
                  {{"error", e.display()}});
    }
    return state;
}

std::string state_init_error(const core::CoreError& error) {
    return "cannot initialize application state: " + error.display();
}

bool start_hardware_monitor(MonitorHooks hooks) {
    try {
        platform::start_detached("sorvanel-hardware", [hooks = std::move(hooks)] {
            while (true) {
                std::this_thread::sleep_for(hooks.interval);
                try {
                    core::HardwareProfile snapshot =
                        hooks.measure ? hooks.measure() : platform::machine_snapshot();
                    if (hooks.deliver) hooks.deliver(std::move(snapshot));
                    if (hooks.after_snapshot) hooks.after_snapshot();
                } catch (const std::exception& e) {
                    // One failed pass must not end the monitor.
                    log::debug(kLogTarget, "hardware monitor pass failed", {{"error", e.what()}});
                }
            }
        });
        return true;
    } catch (const std::system_error& e) {
        log::warn(kLogTarget, "could not start the hardware monitor", {{"error", e.what()}});
        return false;
    }
}

void idle_unload_pass(llama::runtime::Runtime& runtime, std::chrono::steady_clock::time_point now) {
    try {
        if (const auto pid = llama::runtime::unload_if_idle(runtime, now))
            log::info(kLogTarget, "released the model after idling", {{"pid", *pid}});
    } catch (const core::CoreError& e) {
        log::debug(kLogTarget, "idle unload skipped", {{"error", e.display()}});
    }
}

void recover_model_at_startup(llama::runtime::Runtime& runtime) {
    if (!std::holds_alternative<llama::runtime::status::Dormant>(runtime.read_status())) return;
    try {
        llama::runtime::ensure_loaded(runtime);
    } catch (const core::CoreError& e) {
        log::warn(kLogTarget, "startup model recovery failed", {{"code", core::error_code(e)}});
    }
}

bool start_recovery(const std::shared_ptr<llama::runtime::Runtime>& runtime) {
    try {
        // Anything but a refused load (a failed thread start inside the load,
        // say) is logged by the thread's own entry.
        platform::start_detached("sorvanel-recovery",
                                 [runtime] { recover_model_at_startup(*runtime); });
        return true;
    } catch (const std::system_error& e) {
        log::warn(kLogTarget, "could not start the model recovery", {{"error", e.what()}});
        return false;
    }
}

bool start_runtime_monitor(const std::shared_ptr<llama::runtime::Runtime>& runtime) {
    MonitorHooks hooks;
    hooks.deliver = [runtime](core::HardwareProfile snapshot) {
        runtime->replace_snapshot(std::move(snapshot));
    };
    hooks.after_snapshot = [runtime] { idle_unload_pass(*runtime); };
    return start_hardware_monitor(std::move(hooks));
}

}  // namespace sorvanel::desktop::state
