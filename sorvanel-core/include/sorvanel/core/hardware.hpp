#pragma once

// The program's picture of the machine it runs on. Every figure is optional:
// what the platform does not report, or reports as zero, is absent. On Linux
// the paging rates, the graphics facts, the performance/efficiency core split
// and the free, reclaimable, wired and compressed memory figures are never
// measured, and the budget rules (core/budget.hpp) rely on that: the paging
// class is always `unknown` here. Measuring lives in sorvanel-platform
// (platform/machine.hpp); this header holds the record and its rules.

#include "sorvanel/core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core {

// The operating-system and architecture words this build reports.
inline constexpr std::string_view kOsWord = "linux";
// The system's name in a measured snapshot, as people write it.
inline constexpr std::string_view kMeasuredOsName = "Linux";
inline constexpr std::string_view kArchWord = "x86_64";

enum class MemoryPressure { Normal, Warning, Critical, Unknown };
enum class ThermalState { Nominal, Throttled, Unknown };
// The inference runtime's accelerator kinds; the snapshot only ever lists Cpu.
enum class AcceleratorKind { Cpu, Metal, Cuda, Vulkan, DirectMl };

std::string_view memory_pressure_word(MemoryPressure pressure);  // "normal", ...
std::string_view thermal_word(ThermalState state);        // "nominal", "throttled", "unknown"
std::string_view accelerator_word(AcceleratorKind kind);  // "cpu", ..., "direct_ml"
std::optional<AcceleratorKind> parse_accelerator(std::string_view word);

struct PagingStats {
    std::optional<double> pageouts_per_sec;
    std::optional<double> swapouts_per_sec;
    std::optional<double> interval_secs;
    std::optional<std::uint64_t> page_size_bytes;

    bool operator==(const PagingStats&) const = default;
};

struct PowerSource {
    enum class Kind { Ac, Battery, Unknown };
    Kind kind = Kind::Unknown;
    std::optional<std::uint8_t> percent;  // 0..100, only for Battery

    static PowerSource ac() { return {Kind::Ac, std::nullopt}; }
    static PowerSource battery(std::optional<std::uint8_t> percent) {
        return {Kind::Battery, percent};
    }
    static PowerSource unknown() { return {Kind::Unknown, std::nullopt}; }
    bool operator==(const PowerSource&) const = default;
};

std::string_view power_source_word(PowerSource::Kind kind);  // "ac", "battery", "unknown"

struct HardwareProfile {
    std::string os{kOsWord};
    std::optional<std::string> os_version;
    std::string arch{kArchWord};
    std::optional<std::string> cpu_brand;
    std::optional<std::uint32_t> cpu_cores_physical;
    std::optional<std::uint32_t> cpu_cores_logical;
    std::optional<std::uint32_t> cpu_cores_performance;
    std::optional<std::uint32_t> cpu_cores_efficiency;
    std::optional<std::uint64_t> total_memory_bytes;
    std::optional<std::uint64_t> available_memory_bytes;
    std::optional<std::uint64_t> free_memory_bytes;
    std::optional<std::uint64_t> reclaimable_memory_bytes;
    std::optional<std::uint64_t> wired_memory_bytes;
    std::optional<std::uint64_t> compressed_memory_bytes;
    std::optional<std::uint64_t> swap_used_bytes;
    std::optional<std::uint64_t> swap_total_bytes;
    MemoryPressure memory_pressure = MemoryPressure::Unknown;
    PagingStats paging;
    std::optional<std::string> gpu_name;
    std::optional<std::string> gpu_vendor;
    std::optional<std::uint32_t> gpu_cores;
    std::optional<std::uint64_t> gpu_memory_bytes;
    std::optional<bool> unified_memory;
    std::optional<std::uint64_t> free_disk_bytes;
    std::vector<AcceleratorKind> accelerators{AcceleratorKind::Cpu};
    PowerSource power_source;
    ThermalState thermal = ThermalState::Unknown;
    std::int64_t measured_at = 0;  // Unix seconds

    bool operator==(const HardwareProfile&) const = default;
};

// The empty machine: os "linux", arch "x86_64", accelerators [cpu], pressure,
// power and thermal unknown, unified_memory false, measured_at 0, every other
// figure absent.
HardwareProfile unknown_machine();

// A calm machine of `gigabytes` GB: the empty machine with total memory
// N × 1 GiB, available memory N × 768 MiB and pressure normal.
HardwareProfile test_machine(std::uint32_t gigabytes);

// The share of physical memory in use: (total − available) × 100 / total,
// rounded down; absent when either figure is absent or total is 0.
std::optional<std::uint32_t> memory_load_percent(std::optional<std::uint64_t> total,
                                                 std::optional<std::uint64_t> available);

// At most 84 % normal, 85..94 warning, 95 or more critical; unknown when the
// load cannot be read.
MemoryPressure pressure_from_load(std::optional<std::uint32_t> load_percent);

// The power status as the system reports it. A platform maps its own sources
// onto these three facts; when the status cannot be read at all the answer is
// PowerSource::unknown() without calling this.
enum class AcLine { Online, Offline, Unknown };
struct PowerStatus {
    AcLine ac_line = AcLine::Unknown;
    // A system battery is present and its status known.
    bool battery_present = false;
    // The battery's raw charge percentage as reported; over 100 means unknown.
    std::optional<std::uint32_t> battery_percent;
};

// AC online → Ac. AC offline → Ac without a battery, else Battery with the
// percent when it is at most 100. AC unknown → Ac without a battery, else
// Unknown.
PowerSource power_source_from(const PowerStatus& status);

json::Json to_json(const PagingStats& paging);
json::Json to_json(const PowerSource& power);  // {"source": ...[, "percent": n|null]}
// One object with every field in declared order; absent figures are null.
json::Json to_json(const HardwareProfile& profile);
json::Json accelerators_json(const std::vector<AcceleratorKind>& accelerators);

}  // namespace sorvanel::core
