#pragma once

// How many processors are idle right now, from two readings of /proc/stat a
// short moment apart. The load uses it to keep the inference server from
// starting more threads than the machine has free: llama.cpp's threads meet
// at a barrier after every step, so one thread that waits for a busy core
// stalls all the others.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::platform {

// One processor's time counters since boot, in clock ticks.
struct CpuTicks {
    std::uint64_t idle = 0;   // idle + iowait
    std::uint64_t total = 0;  // every field of the line
    bool operator==(const CpuTicks&) const = default;
};

// The per-processor lines ("cpu0 …", "cpu1 …") of a /proc/stat text, by
// processor number; the aggregate "cpu" line and malformed lines are left out.
std::map<std::uint32_t, CpuTicks> parse_proc_stat(std::string_view text);

// The sum over processors of the share of time each spent idle between two
// readings: 3.5 means three and a half processors' worth of idle time. Only
// processors present in both readings count; one whose counters did not move
// counts as idle. None when no processor is in both.
std::optional<double> idle_processors(const std::map<std::uint32_t, CpuTicks>& before,
                                      const std::map<std::uint32_t, CpuTicks>& after);

// Reads <proc_root>/stat, waits `window`, reads it again. None when either
// reading fails. Blocks the caller for the window. any thread
std::optional<double> sample_idle_processors(std::chrono::milliseconds window,
                                             const std::string& proc_root = "/proc");

}  // namespace sorvanel::platform
