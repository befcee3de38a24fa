/*
 * Describes the machine in a form that can be judged and sent as JSON. Raw readings become
 * judgements in small pure functions: memory figures go through memory_load_percent into
 * pressure_from_load, and a power status goes through power_source_from. Missing readings stay
 * missing or become an unknown value, rather than being guessed as zero. The to_json overloads and
 * the word functions then fix the names that readers of the JSON see.
 */
#include "sorvanel/core/hardware.hpp"

#include "sorvanel/core/units.hpp"

namespace sorvanel::core {

std::string_view memory_pressure_word(MemoryPressure pressure) {
    switch (pressure) {
        case MemoryPressure::Normal:
            return "normal";
        case MemoryPressure::Warning:
            return "warning";
        case MemoryPressure::Critical:
            return "critical";
        case MemoryPressure::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string_view thermal_word(ThermalState state) {
    switch (state) {
        case ThermalState::Nominal:
            return "nominal";
        case ThermalState::Throttled:
            return "throttled";
        case ThermalState::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string_view accelerator_word(AcceleratorKind kind) {
    switch (kind) {
        case AcceleratorKind::Cpu:
            return "cpu";
        case AcceleratorKind::Metal:
            return "metal";
        case AcceleratorKind::Cuda:
            return "cuda";
        case AcceleratorKind::Vulkan:
            return "vulkan";
        case AcceleratorKind::DirectMl:
            return "direct_ml";
    }
    return "cpu";
}

// Compares against accelerator_word instead of keeping a second table, so the spelling cannot
// drift. A new kind must still be added to this list, or its word will not parse.
std::optional<AcceleratorKind> parse_accelerator(std::string_view word) {
    for (auto kind : {AcceleratorKind::Cpu, AcceleratorKind::Metal, AcceleratorKind::Cuda,
                      AcceleratorKind::Vulkan, AcceleratorKind::DirectMl})
        if (accelerator_word(kind) == word) return kind;
    return std::nullopt;
}

std::string_view power_source_word(PowerSource::Kind kind) {
    switch (kind) {
        case PowerSource::Kind::Ac:
            return "ac";
        case PowerSource::Kind::Battery:
            return "battery";
        case PowerSource::Kind::Unknown:
            return "unknown";
    }
    return "unknown";
}

// A baseline without measurements: fields not set here keep their defaults. The CPU is still
// listed, so the accelerator list is not empty.
HardwareProfile unknown_machine() {
    HardwareProfile profile;
    profile.os = std::string(kOsWord);
    profile.arch = std::string(kArchWord);
    profile.accelerators = {AcceleratorKind::Cpu};
    profile.memory_pressure = MemoryPressure::Unknown;
    profile.power_source = PowerSource::unknown();
    profile.thermal = ThermalState::Unknown;
    profile.unified_memory = false;
    profile.measured_at = 0;
    return profile;
}

// The figures are fixed by the argument, so results are repeatable on any host.
HardwareProfile test_machine(std::uint32_t gigabytes) {
    HardwareProfile profile = unknown_machine();
    // Widened to 64 bits before multiplying; in 32 bits the product would overflow from 4 GiB on.
    profile.total_memory_bytes = std::uint64_t{gigabytes} * kGiB;
    // The factor is three quarters of a GiB, so 16 gives 12 GiB available, a load of 25 percent,
    // which agrees with the Normal pressure set below.
    profile.available_memory_bytes = std::uint64_t{gigabytes} * 805'306'368ULL;
    profile.memory_pressure = MemoryPressure::Normal;
    return profile;
}

std::optional<std::uint32_t> memory_load_percent(std::optional<std::uint64_t> total,
                                                 std::optional<std::uint64_t> available) {
    // A total of zero is treated as unknown, which also prevents a division by zero.
    if (!total || !available || *total == 0) return std::nullopt;
    // Available can exceed the total when the two readings disagree; that counts as no use instead
    // of wrapping.
    const std::uint64_t used = *available >= *total ? 0 : *total - *available;
    // 128-bit so that (used × 100) cannot wrap for any u64 figure.
    const auto load = static_cast<unsigned __int128>(used) * 100 / *total;
    // The load is at most 100, so the cast loses nothing. Division rounds down: 849 used of 1000
    // gives 84, just below the warning level.
    return static_cast<std::uint32_t>(load);
}

// Thresholds are tested from the highest down, and both are inclusive: 84 is normal, 85 a warning,
// 95 critical. Swapping the tests would hide the critical level.
MemoryPressure pressure_from_load(std::optional<std::uint32_t> load_percent) {
    if (!load_percent) return MemoryPressure::Unknown;
    if (*load_percent >= 95) return MemoryPressure::Critical;
    if (*load_percent >= 85) return MemoryPressure::Warning;
    return MemoryPressure::Normal;
}

PowerSource power_source_from(const PowerStatus& status) {
    switch (status.ac_line) {
        case AcLine::Online:
            return PowerSource::ac();
        case AcLine::Offline:
            // A running machine without a battery must be on mains power, so the offline report is
            // overruled.
            if (!status.battery_present) return PowerSource::ac();
            // A charge above 100 is not a percentage, so 255 yields a battery with unknown charge.
            // The check also makes the narrowing to 8 bits lossless.
            if (status.battery_percent && *status.battery_percent <= 100)
                return PowerSource::battery(static_cast<std::uint8_t>(*status.battery_percent));
            return PowerSource::battery(std::nullopt);
        case AcLine::Unknown:
            // Without a battery mains is the one source left; with one, either is possible.
            return status.battery_present ? PowerSource::unknown() : PowerSource::ac();
    }
    return PowerSource::unknown();
}

json::Json to_json(const PagingStats& paging) {
    json::Json out = json::Json::object();
    out["pageouts_per_sec"] = json::opt(paging.pageouts_per_sec);
    out["swapouts_per_sec"] = json::opt(paging.swapouts_per_sec);
    out["interval_secs"] = json::opt(paging.interval_secs);
    out["page_size_bytes"] = json::opt(paging.page_size_bytes);
    return out;
}

json::Json to_json(const PowerSource& power) {
    json::Json out = json::Json::object();
    out["source"] = std::string(power_source_word(power.kind));
    // The percent key exists for a battery alone, and is null when the charge is unknown. Readers
    // must tell a missing key from a null one.
    if (power.kind == PowerSource::Kind::Battery)
        out["percent"] =
            power.percent ? json::Json(static_cast<unsigned>(*power.percent)) : json::Json(nullptr);
    return out;
}

json::Json accelerators_json(const std::vector<AcceleratorKind>& accelerators) {
    json::Json out = json::Json::array();
    for (auto kind : accelerators) out.push_back(std::string(accelerator_word(kind)));
    return out;
}

// Keys are written whether or not a reading exists, so the top-level shape of the object stays the
// same between machines. Renaming a key changes what readers must look for.
json::Json to_json(const HardwareProfile& p) {
    json::Json out = json::Json::object();
    out["os"] = p.os;
    out["os_version"] = json::opt(p.os_version);
    out["arch"] = p.arch;
    out["cpu_brand"] = json::opt(p.cpu_brand);
    out["cpu_cores_physical"] = json::opt(p.cpu_cores_physical);
    out["cpu_cores_logical"] = json::opt(p.cpu_cores_logical);
    out["cpu_cores_performance"] = json::opt(p.cpu_cores_performance);
    out["cpu_cores_efficiency"] = json::opt(p.cpu_cores_efficiency);
    out["total_memory_bytes"] = json::opt(p.total_memory_bytes);
    out["available_memory_bytes"] = json::opt(p.available_memory_bytes);
    out["free_memory_bytes"] = json::opt(p.free_memory_bytes);
    out["reclaimable_memory_bytes"] = json::opt(p.reclaimable_memory_bytes);
    out["wired_memory_bytes"] = json::opt(p.wired_memory_bytes);
    out["compressed_memory_bytes"] = json::opt(p.compressed_memory_bytes);
    out["swap_used_bytes"] = json::opt(p.swap_used_bytes);
    out["swap_total_bytes"] = json::opt(p.swap_total_bytes);
    out["memory_pressure"] = std::string(memory_pressure_word(p.memory_pressure));
    out["paging"] = to_json(p.paging);
    out["gpu_name"] = json::opt(p.gpu_name);
    out["gpu_vendor"] = json::opt(p.gpu_vendor);
    out["gpu_cores"] = json::opt(p.gpu_cores);
    out["gpu_memory_bytes"] = json::opt(p.gpu_memory_bytes);
    out["unified_memory"] = json::opt(p.unified_memory);
    out["free_disk_bytes"] = json::opt(p.free_disk_bytes);
    out["accelerators"] = accelerators_json(p.accelerators);
    out["power_source"] = to_json(p.power_source);
    out["thermal"] = std::string(thermal_word(p.thermal));
    out["measured_at"] = p.measured_at;
    return out;
}

}  // namespace sorvanel::core
