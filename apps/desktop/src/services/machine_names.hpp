#pragma once

// How the console and the diagnostics report name the machine's figures and
// states, so that both read the same.

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/hardware.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::desktop::machine_names {

// "<bytes / 1 MiB, rounded down> MB", or "unknown".
std::string mb_or_unknown(std::optional<std::uint64_t> bytes);

// The names printed for the machine's states: the enumerations'
// variant names ("Normal", "Battery { percent: Some(57) }", "DirectMl").
std::string_view state_name(core::MemoryPressure pressure);
std::string_view state_name(core::ThermalState thermal);
std::string_view state_name(core::AcceleratorKind accelerator);
std::string_view state_name(core::BudgetBasis basis);
std::string_view state_name(core::PagingPressure paging);
std::string power_name(const core::PowerSource& power);

}  // namespace sorvanel::desktop::machine_names
