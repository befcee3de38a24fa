#pragma once

// The parts of a capability run, apart so that tests can drive the run with
// a stand-in for the engine: the checks before the module runs, the reply
// reading and the error precedence are the same whatever executes the module.

#include "sorvanel/core/error.hpp"
#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/plugin_host/session_state.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sorvanel::plugin_host::detail {

// Builds an instance of the module with the six host functions on `session`,
// calls `export_name` with `input` and answers its output. Throws CoreError:
// Plugin "cannot instantiate plugin: …", NotFound "the module exports no
// function named …", Plugin "plugin call … failed: …".
using InstantiateAndCall = std::function<std::string(
    const SessionLimits& limits, std::string_view module, const std::string& export_name,
    const std::string& input, const std::shared_ptr<SharedSession>& session)>;

// Through the WebAssembly engine in a worker process started from `program`
// (see worker_run.cpp).
// Besides the errors above: Plugin "plugin call … failed: the plug-in stopped
// unexpectedly" when the worker dies or breaks the exchange, and Plugin
// "plugin call … failed: the run ran past its time-out of … ms" when it is
// stopped at the run's deadline.
std::string call_in_worker(const std::filesystem::path& program, const SessionLimits& limits,
                           std::string_view module, const std::string& export_name,
                           const std::string& input, const std::shared_ptr<SharedSession>& session);

// False in a sanitized build, whose workers reserve terabytes of address
// space for shadow memory and so run without the address-space limit.
bool worker_address_space_limited();

CapabilityRun run_capability_with(const PluginRunner& runner,
                                  const plugins::InstalledPlugin& plugin,
                                  const CapabilityCall& call, const InstantiateAndCall& execute);

}  // namespace sorvanel::plugin_host::detail
