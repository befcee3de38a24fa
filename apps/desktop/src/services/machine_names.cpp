/*
 * Turns machine figures and enumeration values into fixed display words. Each function is pure and
 * keeps no state, so calls need no order or locking. The state_name overloads return views of
 * string literals, which stay valid for the whole run, while mb_or_unknown and power_name build
 * new strings.
 */
#include "services/machine_names.hpp"

#include <fmt/format.h>

namespace sorvanel::desktop::machine_names {

namespace {
constexpr std::uint64_t kMiB = 1'048'576;
}

std::string mb_or_unknown(std::optional<std::uint64_t> bytes) {
    if (!bytes) return "unknown";
    // Integer division drops the remainder: 3,000,000 bytes give "2 MB", and anything below
    // 1,048,576 gives "0 MB", which stays distinct from "unknown".
    return fmt::format("{} MB", *bytes / kMiB);
}

std::string_view state_name(core::MemoryPressure pressure) {
    // There is no default label, so a compiler that checks switches can point out a newly added
    // enumerator. Unknown breaks out to the shared return, which also covers a value outside the
    // enumeration.
    switch (pressure) {
        case core::MemoryPressure::Normal:
            return "Normal";
        case core::MemoryPressure::Warning:
            return "Warning";
        case core::MemoryPressure::Critical:
            return "Critical";
        case core::MemoryPressure::Unknown:
            break;
    }
    return "Unknown";
}

std::string_view state_name(core::ThermalState thermal) {
    switch (thermal) {
        case core::ThermalState::Nominal:
            return "Nominal";
        case core::ThermalState::Throttled:
            return "Throttled";
        case core::ThermalState::Unknown:
            break;
    }
    return "Unknown";
}

std::string_view state_name(core::AcceleratorKind accelerator) {
    switch (accelerator) {
        case core::AcceleratorKind::Cpu:
            return "Cpu";
        case core::AcceleratorKind::Metal:
            return "Metal";
        case core::AcceleratorKind::Cuda:
            return "Cuda";
        case core::AcceleratorKind::Vulkan:
            return "Vulkan";
        case core::AcceleratorKind::DirectMl:
            return "DirectMl";
    }
    // This enumeration is handled without an Unknown case, so a value outside the listed ones
    // reads as "Cpu".
    return "Cpu";
}

std::string_view state_name(core::BudgetBasis basis) {
    switch (basis) {
        case core::BudgetBasis::AvailableMemory:
            return "AvailableMemory";
        case core::BudgetBasis::TotalMemory:
            return "TotalMemory";
        case core::BudgetBasis::Unknown:
            break;
    }
    return "Unknown";
}

std::string_view state_name(core::PagingPressure paging) {
    switch (paging) {
        case core::PagingPressure::Idle:
            return "Idle";
        case core::PagingPressure::Light:
            return "Light";
        case core::PagingPressure::Heavy:
            return "Heavy";
        case core::PagingPressure::Unknown:
            break;
    }
    return "Unknown";
}

std::string power_name(const core::PowerSource& power) {
    switch (power.kind) {
        case core::PowerSource::Kind::Ac:
            return "Ac";
        case core::PowerSource::Kind::Battery:
            // Doubled braces are fmt's escape for a literal brace; the plain string beside it
            // needs single ones. A charge of 8 prints "Battery { percent: Some(8) }".
            return power.percent ? fmt::format("Battery {{ percent: Some({}) }}", *power.percent)
                                 : std::string("Battery { percent: None }");
        case core::PowerSource::Kind::Unknown:
            break;
    }
    return "Unknown";
}

}  // namespace sorvanel::desktop::machine_names
