#pragma once

// The bodies of the commands that report on the machine and the inference
// runtime without changing either: diagnostics, the hardware report and
// model recommendations, the load-plan preview, the benchmark, the
// inspection of a GGUF file and the diagnostics report.

#include "commands/registry.hpp"

#include "sorvanel/core/hardware.hpp"
#include "sorvanel/core/json.hpp"

namespace sorvanel::desktop::commands {

// Whether swap use is worth a warning: more than a quarter of the swap, or
// more than a tenth of the memory. False unless both swap figures are known
// and the swap is not empty.
bool swap_is_heavy(const core::HardwareProfile& machine);

// Set-up only.
void register_report_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
