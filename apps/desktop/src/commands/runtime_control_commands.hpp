#pragma once

// The bodies of the commands that drive the inference runtime as a whole:
// start, switch, restart and stop a model, and re-check the server
// executable (reloading the selected model afterwards when asked).

#include "commands/registry.hpp"

#include "sorvanel/llama/runtime.hpp"

#include <memory>
#include <string>
#include <variant>

namespace sorvanel::desktop::commands {

// The verdict of one look at the server executable.
namespace backend_status {
struct Ready {
    std::string path;
    std::string version;
};
struct Missing {
    std::string path;
};
struct Blocked {
    std::string path;
    std::string detail;
};
struct Broken {
    std::string path;
    std::string detail;
};
struct NotFound {
    std::string detail;
};
}  // namespace backend_status
using BackendStatus =
    std::variant<backend_status::Ready, backend_status::Missing, backend_status::Blocked,
                 backend_status::Broken, backend_status::NotFound>;

// {"state", …the variant's own keys}; no null members.
core::json::Json to_json(const BackendStatus& status);
// `Ready { path: "…", version: "…" }`, for the log.
std::string debug_form(const BackendStatus& status);

// Examines the runtime's executable, or looks for one when it has none (a
// found one and its capabilities are stored in the runtime's set-once
// cells). Never fails: every finding is a verdict. any thread
BackendStatus recheck_backend(llama::runtime::Runtime& runtime);

// The reload after a re-check: a restart after a failure, else the load of
// the dormant model. A failure is logged by its code only.
void load_after_recheck(const llama::runtime::RuntimeStatus& status,
                        const std::shared_ptr<llama::runtime::Runtime>& runtime);

// Set-up only.
void register_runtime_control_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
