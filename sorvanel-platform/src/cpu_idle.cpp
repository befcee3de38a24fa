#include "sorvanel/platform/cpu_idle.hpp"

#include "sorvanel/core/decimal.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/platform/file.hpp"

#include <algorithm>
#include <thread>

namespace sorvanel::platform {
namespace {

// /proc/stat has a line per processor plus interrupt counters; a machine with
// thousands of processors still stays far below this.
constexpr std::size_t kMaxStatBytes = std::size_t{16} * 1024 * 1024;

// Columns after the name: user nice system idle iowait irq softirq steal
// guest guest_nice. Guest time is already counted in user and nice, so only
// the first eight make up the total.
constexpr std::size_t kIdleColumn = 3;
constexpr std::size_t kIowaitColumn = 4;
constexpr std::size_t kCountedColumns = 8;

std::optional<CpuTicks> parse_counters(std::string_view rest) {
    CpuTicks ticks;
    std::size_t column = 0;
    while (column < kCountedColumns) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) break;
        const auto end = rest.find(' ');
        const auto value = core::parse_decimal<std::uint64_t>(rest.substr(0, end));
        if (!value) return std::nullopt;
        if (column == kIdleColumn || column == kIowaitColumn)
            ticks.idle = core::saturating_add(ticks.idle, *value);
        ticks.total = core::saturating_add(ticks.total, *value);
        ++column;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // Kernels before 2.6.11 had fewer columns; idle must be among them.
    if (column <= kIdleColumn) return std::nullopt;
    return ticks;
}

}  // namespace

std::map<std::uint32_t, CpuTicks> parse_proc_stat(std::string_view text) {
    std::map<std::uint32_t, CpuTicks> cpus;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.starts_with("cpu")) continue;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const auto number = core::parse_decimal<std::uint32_t>(line.substr(3, space - 3));
        if (!number) continue;  // the aggregate line, or a malformed name
        if (const auto ticks = parse_counters(line.substr(space))) cpus[*number] = *ticks;
    }
    return cpus;
}

std::optional<double> idle_processors(const std::map<std::uint32_t, CpuTicks>& before,
                                      const std::map<std::uint32_t, CpuTicks>& after) {
    double idle = 0;
    bool any = false;
    for (const auto& [cpu, first] : before) {
        const auto second = after.find(cpu);
        if (second == after.end()) continue;
        any = true;
        // Counters that went backwards belong to a processor that went
        // offline and came back; its share says nothing, so it counts as busy.
        if (second->second.total < first.total || second->second.idle < first.idle) continue;
        const std::uint64_t total = second->second.total - first.total;
        const std::uint64_t idle_ticks = second->second.idle - first.idle;
        if (total == 0) {
            idle += 1.0;
            continue;
        }
        idle += static_cast<double>(std::min(idle_ticks, total)) / static_cast<double>(total);
    }
    if (!any) return std::nullopt;
    return idle;
}

std::optional<double> sample_idle_processors(std::chrono::milliseconds window,
                                             const std::string& proc_root) {
    const std::string path = proc_root + "/stat";
    const auto first = try_read_file(path, kMaxStatBytes);
    if (!first) return std::nullopt;
    std::this_thread::sleep_for(window);
    const auto second = try_read_file(path, kMaxStatBytes);
    if (!second) return std::nullopt;
    return idle_processors(parse_proc_stat(*first), parse_proc_stat(*second));
}

}  // namespace sorvanel::platform
