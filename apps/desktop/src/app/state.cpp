#include "app/state.hpp"

#include "app/product.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/platform/thread_name.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <system_error>
#include <thread>

namespace sorvanel::desktop::state {

namespace log = core::log;

std::string host_api_version() { return std::string(plugins::kHostApiVersion); }

AppState new_app_state(DataLayout layout, std::shared_ptr<storage::Storage> storage,
                       std::shared_ptr<llama::runtime::Runtime> runtime) {
    const core::AppSettings settings = storage::load_settings(*storage);
    storage::save_settings(*storage, settings);
    llama::runtime::apply_settings(*runtime, settings);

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

bool start_runtime_monitor(const std::shared_ptr<llama::runtime::Runtime>& runtime) {
    MonitorHooks hooks;
    hooks.deliver = [runtime](core::HardwareProfile snapshot) {
        runtime->replace_snapshot(std::move(snapshot));
    };
    hooks.after_snapshot = [runtime] { idle_unload_pass(*runtime); };
    return start_hardware_monitor(std::move(hooks));
}

}  // namespace sorvanel::desktop::state
