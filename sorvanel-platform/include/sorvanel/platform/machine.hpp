#pragma once

// Measures the machine snapshot (core/hardware.hpp) from Linux sources:
// /proc/meminfo, /proc/cpuinfo, the CPU topology under /sys, the power
// supplies under /sys/class/power_supply, os-release and the kernel release,
// statvfs of the root folder, and for the processors this process may use,
// its affinity mask and its cgroup's CPU quota. The roots are injectable so tests can feed
// fixture trees. Measuring never fails: a figure that cannot be read is left
// absent.

#include "sorvanel/core/hardware.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::platform {

struct MachineSources {
    std::string proc_root = "/proc";
    std::string sys_root = "/sys";
    // The first of these that can be read is the os-release file.
    std::string os_release = "/etc/os-release";
    std::string os_release_fallback = "/usr/lib/os-release";
    // Free disk is the free space of the file system holding this folder (or
    // its nearest existing ancestor).
    std::string disk_root = "/";
    // The processors this process may run on. None: its affinity mask
    // (sched_getaffinity). A cgroup v2 quota further limits them; it is read
    // from <proc_root>/self/cgroup and the cgroup's cpu.max files under
    // <sys_root>/fs/cgroup.
    std::optional<std::vector<std::uint32_t>> allowed_cpus;
    // None: the running kernel's release (uname).
    std::optional<std::string> kernel_release;
    // None: the current time.
    std::optional<std::int64_t> now;
};

// Bytes free to unprivileged users on the file system holding `path`, or its
// nearest existing ancestor; none when no volume answers.
std::optional<std::uint64_t> free_disk_bytes(std::string path);

// The snapshot of this machine (blocking; reads a few small files).
core::HardwareProfile machine_snapshot();
core::HardwareProfile machine_snapshot(const MachineSources& sources);

// The limits a container (a cgroup v2 and its parents) puts on this
// process: the tightest memory.max in bytes and cpu.max in whole processors;
// each none when no limit is set or there is no v2 cgroup.
struct ContainerLimits {
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::uint32_t> cpus;
    bool operator==(const ContainerLimits&) const = default;
};
ContainerLimits container_limits(const MachineSources& sources = {});

// An environment variable's value, none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env(const std::string& name);

// The kind of graphical session: "wayland", "x11", "tty", "other" (a session
// type this program does not know) or "none".
std::string session_kind(const EnvLookup& env = process_env);

// The sound server whose socket is in XDG_RUNTIME_DIR: "pipewire",
// "pulseaudio" or "none".
std::string sound_server(const EnvLookup& env = process_env);

}  // namespace sorvanel::platform
