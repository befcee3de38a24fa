#include "sorvanel/platform/machine.hpp"

#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/decimal.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/platform/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

// Every source is a small text file; each is read on its own and any that is
// missing or malformed only leaves its own figures absent, so a broken /proc
// or a container without /sys still yields a usable snapshot. Nothing here
// throws: the snapshot is taken on background threads that must not fail.

namespace sorvanel::platform {
namespace {

constexpr std::size_t kMaxSourceBytes = 8 * core::kMiB;

std::optional<std::string> read_text(const std::string& path) {
    return try_read_file(path, kMaxSourceBytes);
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
    return core::parse_decimal<T>(core::text::trim(text));
}

std::optional<std::string> read_trimmed(const std::string& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    return std::string(core::text::trim(*text));
}

std::optional<std::uint64_t> non_zero(std::optional<std::uint64_t> value) {
    if (value && *value == 0) return std::nullopt;
    return value;
}

struct MemInfo {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    std::optional<std::uint64_t> swap_total;
    std::optional<std::uint64_t> swap_free;
};

// "MemTotal:       16318064 kB": kibibytes, turned into bytes.
MemInfo read_meminfo(const std::string& proc_root) {
    MemInfo info;
    const auto text = read_text(proc_root + "/meminfo");
    if (!text) return info;
    for (auto line : core::text::split_lines(*text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = line.substr(0, colon);
        auto rest = core::text::trim(line.substr(colon + 1));
        std::uint64_t scale = 1;
        if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "kB") {
            rest = core::text::trim(rest.substr(0, rest.size() - 2));
            scale = 1024;
        }
        const auto number = parse_number<std::uint64_t>(rest);
        if (!number || *number > UINT64_MAX / scale) continue;
        const std::uint64_t bytes = *number * scale;
        if (key == "MemTotal")
            info.total = bytes;
        else if (key == "MemAvailable")
            info.available = bytes;
        else if (key == "SwapTotal")
            info.swap_total = bytes;
        else if (key == "SwapFree")
            info.swap_free = bytes;
    }
    return info;
}

struct CpuInfo {
    std::optional<std::string> brand;
    bool brand_seen = false;
    std::uint32_t processors = 0;
};

CpuInfo read_cpuinfo(const std::string& proc_root) {
    CpuInfo info;
    const auto text = read_text(proc_root + "/cpuinfo");
    if (!text) return info;
    for (auto line : core::text::split_lines(*text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = core::text::trim(line.substr(0, colon));
        if (key == "processor") {
            ++info.processors;
        } else if (key == "model name" && !info.brand_seen) {
            // The first processor's brand speaks for the machine, even when empty.
            info.brand_seen = true;
            const auto value = core::text::trim(line.substr(colon + 1));
            if (!value.empty()) info.brand = std::string(value);
        }
    }
    return info;
}

// A kernel CPU list such as "0-3,8,10-11"; none when malformed.
std::optional<std::vector<std::uint32_t>> parse_cpu_list(std::string_view text) {
    std::vector<std::uint32_t> cpus;
    text = core::text::trim(text);
    if (text.empty()) return cpus;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        const auto dash = item.find('-');
        auto first = parse_number<std::uint32_t>(item.substr(0, dash));
        auto last = dash == std::string_view::npos
                        ? first
                        : parse_number<std::uint32_t>(item.substr(dash + 1));
        // A bound on the range keeps a corrupt file from asking for billions of entries.
        if (!first || !last || *last < *first || *last - *first > 65536) return std::nullopt;
        for (std::uint32_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return cpus;
}

// Physical cores: distinct (package, core) pairs over the online CPUs. One
// CPU whose topology cannot be read makes the count unknown rather than low.
std::optional<std::uint32_t> count_physical_cores(const std::string& sys_root,
                                                  const std::vector<std::uint32_t>& cpus) {
    std::set<std::pair<long long, long long>> cores;
    for (auto cpu : cpus) {
        const std::string base =
            sys_root + "/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        const auto core_text = read_text(base + "core_id");
        const auto package_text = read_text(base + "physical_package_id");
        if (!core_text || !package_text) return std::nullopt;
        const auto core_id = parse_number<long long>(*core_text);
        const auto package_id = parse_number<long long>(*package_text);
        if (!core_id || !package_id) return std::nullopt;
        cores.emplace(*package_id, *core_id);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(cores.size());
}

struct CpuSetDeleter {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The processors this process may run on, from its affinity mask; none when
// the mask cannot be read. The mask is asked for in growing sizes, since a
// machine may have more processors than the default set holds.
std::optional<std::vector<std::uint32_t>> affinity_cpus() {
    for (std::size_t count = CPU_SETSIZE; count <= (std::size_t{1} << 16); count *= 2) {
        const std::unique_ptr<cpu_set_t, CpuSetDeleter> set(CPU_ALLOC(count));
        if (!set) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set.get());
        if (::sched_getaffinity(0, size, set.get()) != 0) {
            if (errno == EINVAL) continue;
            return std::nullopt;
        }
        std::vector<std::uint32_t> cpus;
        for (std::size_t cpu = 0; cpu < count; ++cpu)
            if (CPU_ISSET_S(cpu, size, set.get())) cpus.push_back(static_cast<std::uint32_t>(cpu));
        return cpus;
    }
    return std::nullopt;
}

// The whole processors a cgroup v2 "cpu.max" quota allows: "200000 100000"
// is two, and a part of one counts as one. None for "max" (no quota) and for
// anything malformed.
std::optional<std::uint32_t> parse_cpu_max(std::string_view text) {
    text = core::text::trim(text);
    const auto space = text.find(' ');
    if (space == std::string_view::npos || text.substr(0, space) == "max") return std::nullopt;
    const auto quota = parse_number<std::uint64_t>(text.substr(0, space));
    const auto period = parse_number<std::uint64_t>(text.substr(space + 1));
    if (!quota || !period || *period == 0) return std::nullopt;
    const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return core::saturating_cast<std::uint32_t>(std::max<std::uint64_t>(cpus, 1));
}

// A cgroup v2 "memory.max": a byte count, none for "max" or anything else.
std::optional<std::uint64_t> parse_memory_max(std::string_view text) {
    text = core::text::trim(text);
    if (text == "max") return std::nullopt;
    return parse_number<std::uint64_t>(text);
}

// The tightest limit a cgroup v2 control file sets, from this process's
// cgroup up to the root of the hierarchy: a parent's limit binds every
// cgroup below it. None without a v2 cgroup or a limit.
template <class T, class Parse>
std::optional<T> tightest_cgroup_limit(const MachineSources& sources, std::string_view file,
                                       Parse parse) {
    const auto text = read_text(sources.proc_root + "/self/cgroup");
    if (!text) return std::nullopt;
    std::optional<std::string> path;
    for (auto line : core::text::split_lines(*text))
        if (line.starts_with("0::")) path = std::string(line.substr(3));
    if (!path || !path->starts_with('/')) return std::nullopt;
    // A cgroup outside this namespace's view shows as "/../.."; it has no
    // folder here to read.
    for (std::string_view rest = *path; !rest.empty();) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (part == "." || part == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }

    const std::string root = sources.sys_root + "/fs/cgroup";
    std::optional<T> limit;
    std::string relative = *path;
    for (;;) {
        const std::string folder = root + (relative == "/" ? "" : relative);
        if (const auto content = read_text(folder + "/" + std::string(file)))
            if (const std::optional<T> value = parse(*content))
                limit = std::min(limit.value_or(*value), *value);
        if (relative == "/" || relative.empty()) break;
        const auto slash = relative.rfind('/');
        relative = slash == 0 ? "/" : relative.substr(0, slash);
    }
    return limit;
}

std::optional<std::uint32_t> cgroup_cpu_limit(const MachineSources& sources) {
    return tightest_cgroup_limit<std::uint32_t>(sources, "cpu.max", parse_cpu_max);
}

std::vector<std::uint32_t> intersection(const std::vector<std::uint32_t>& a,
                                        const std::vector<std::uint32_t>& b) {
    const std::set<std::uint32_t> in_b(b.begin(), b.end());
    std::vector<std::uint32_t> out;
    for (const auto cpu : a)
        if (in_b.contains(cpu)) out.push_back(cpu);
    return out;
}

// Logical processors are those online that this process may run on, at
// most as many as its cgroup's quota allows; physical cores are counted over
// the same processors and are never more than the logical ones. A program
// in a container must not plan threads for processors it cannot use.
void read_processors(const MachineSources& sources, const CpuInfo& cpu,
                     core::HardwareProfile& profile) {
    std::optional<std::vector<std::uint32_t>> online;
    if (auto text = read_text(sources.sys_root + "/devices/system/cpu/online"))
        online = parse_cpu_list(*text);
    const auto allowed = sources.allowed_cpus ? sources.allowed_cpus : affinity_cpus();

    std::optional<std::vector<std::uint32_t>> usable;
    if (online && !online->empty()) {
        usable = allowed ? intersection(*online, *allowed) : *online;
        // A mask that names no online processor says nothing useful.
        if (usable->empty()) usable = online;
    }
    if (usable) {
        profile.cpu_cores_logical = static_cast<std::uint32_t>(usable->size());
        profile.cpu_cores_physical = count_physical_cores(sources.sys_root, *usable);
    } else {
        std::optional<std::uint32_t> count;
        if (cpu.processors > 0) count = cpu.processors;
        if (allowed && !allowed->empty()) {
            const auto mask = static_cast<std::uint32_t>(allowed->size());
            count = std::min(count.value_or(mask), mask);
        }
        profile.cpu_cores_logical = count;
    }

    if (const auto limit = cgroup_cpu_limit(sources); limit && profile.cpu_cores_logical)
        profile.cpu_cores_logical = std::min(*profile.cpu_cores_logical, *limit);
    if (profile.cpu_cores_logical && profile.cpu_cores_physical)
        profile.cpu_cores_physical =
            std::min(*profile.cpu_cores_physical, *profile.cpu_cores_logical);
}

std::vector<std::string> list_dir(const std::string& path, bool& readable) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    readable = dir != nullptr;
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Mains supplies give the AC line: online if any reports 1, offline if every
// readable one reports 0, unknown without one. System batteries (not the
// "Device" scope of wireless mice and keyboards) give the battery and its
// capacity.
core::PowerSource read_power(const std::string& sys_root) {
    const std::string root = sys_root + "/class/power_supply";
    bool readable = false;
    const auto names = list_dir(root, readable);
    if (!readable) return core::PowerSource::unknown();

    core::PowerStatus status;
    bool any_mains_offline = false;
    bool any_mains_online = false;
    for (const auto& name : names) {
        std::string dir = root;
        dir.append("/").append(name).append("/");
        const auto type = read_trimmed(dir + "type");
        if (!type) continue;
        // A USB-C charger shows up as a "USB" supply on many laptops.
        if (*type == "Mains" || *type == "USB") {
            const auto online = read_trimmed(dir + "online");
            if (online == "1")
                any_mains_online = true;
            else if (online == "0")
                any_mains_offline = true;
        } else if (*type == "Battery") {
            if (read_trimmed(dir + "scope") == "Device") continue;
            if (read_trimmed(dir + "present") == "0") continue;
            if (status.battery_present) continue;  // the first system battery speaks for all
            status.battery_present = true;
            if (auto capacity = read_trimmed(dir + "capacity"))
                status.battery_percent = parse_number<std::uint32_t>(*capacity);
        }
    }
    status.ac_line = any_mains_online    ? core::AcLine::Online
                     : any_mains_offline ? core::AcLine::Offline
                                         : core::AcLine::Unknown;
    return core::power_source_from(status);
}

// One value of os-release: quotes removed, backslash escapes resolved.
std::string unquote(std::string_view value) {
    value = core::text::trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'') return std::string(value);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

std::optional<std::string> kernel_release() {
    struct utsname names {};
    if (::uname(&names) != 0) return std::nullopt;
    std::string release = names.release;
    if (release.empty()) return std::nullopt;
    return release;
}

// "<NAME> <VERSION_ID> (<kernel release>)", leaving out what is unknown:
// the distribution's name and version, then the kernel in parentheses as the
// build number is shown on other systems.
std::optional<std::string> read_os_version(const MachineSources& sources) {
    auto text = read_text(sources.os_release);
    if (!text) text = read_text(sources.os_release_fallback);
    std::string name;
    std::string version;
    if (text) {
        for (auto line : core::text::split_lines(*text)) {
            const auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            const auto key = core::text::trim(line.substr(0, eq));
            if (key == "NAME")
                name = unquote(line.substr(eq + 1));
            else if (key == "VERSION_ID")
                version = unquote(line.substr(eq + 1));
        }
    }
    std::string out = name;
    if (!version.empty()) out += (out.empty() ? "" : " ") + version;
    const auto kernel = sources.kernel_release ? sources.kernel_release : kernel_release();
    if (kernel && !kernel->empty()) out += (out.empty() ? "(" : " (") + *kernel + ")";
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

// Available space to unprivileged users on the file system holding `path`,
// trying its parent folders when it does not exist.
std::optional<std::uint64_t> free_disk_bytes(std::string path) {
    while (!path.empty()) {
        struct statvfs info {};
        if (::statvfs(path.c_str(), &info) == 0)
            return non_zero(static_cast<std::uint64_t>(info.f_bavail) *
                            static_cast<std::uint64_t>(info.f_frsize));
        if (path == "/") break;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) break;
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return std::nullopt;
}

core::HardwareProfile machine_snapshot() { return machine_snapshot(MachineSources{}); }

core::HardwareProfile machine_snapshot(const MachineSources& sources) {
    core::HardwareProfile profile = core::unknown_machine();
    profile.os = std::string(core::kMeasuredOsName);
    profile.arch = std::string(core::kArchWord);

    const MemInfo mem = read_meminfo(sources.proc_root);
    profile.total_memory_bytes = non_zero(mem.total);
    profile.available_memory_bytes = non_zero(mem.available);
    profile.swap_total_bytes = non_zero(mem.swap_total);
    if (mem.swap_total && mem.swap_free)
        profile.swap_used_bytes =
            non_zero(*mem.swap_free >= *mem.swap_total ? 0 : *mem.swap_total - *mem.swap_free);
    // The load is read from the raw figures: a machine with nothing available
    // is fully loaded, not unknown.
    profile.memory_pressure =
        core::pressure_from_load(core::memory_load_percent(mem.total, mem.available));

    const CpuInfo cpu = read_cpuinfo(sources.proc_root);
    profile.cpu_brand = cpu.brand;

    read_processors(sources, cpu, profile);

    profile.free_disk_bytes = free_disk_bytes(sources.disk_root);
    profile.os_version = read_os_version(sources);
    profile.power_source = read_power(sources.sys_root);
    profile.accelerators = {core::AcceleratorKind::Cpu};
    profile.unified_memory = false;
    profile.thermal = core::ThermalState::Unknown;
    profile.measured_at = sources.now ? *sources.now : core::unix_now();
    return profile;
}

ContainerLimits container_limits(const MachineSources& sources) {
    return {tightest_cgroup_limit<std::uint64_t>(sources, "memory.max", parse_memory_max),
            cgroup_cpu_limit(sources)};
}

std::string session_kind(const EnvLookup& env) {
    // The login manager names the session; a program started outside one
    // (a terminal on a console, a test under xvfb) is told by its display.
    if (const auto type = env("XDG_SESSION_TYPE"); type && !type->empty()) {
        if (*type == "wayland" || *type == "x11" || *type == "tty") return *type;
        return "other";
    }
    if (const auto wayland = env("WAYLAND_DISPLAY"); wayland && !wayland->empty()) return "wayland";
    if (const auto display = env("DISPLAY"); display && !display->empty()) return "x11";
    return "none";
}

std::string sound_server(const EnvLookup& env) {
    const auto runtime_dir = env("XDG_RUNTIME_DIR");
    if (!runtime_dir || runtime_dir->empty()) return "none";
    // PipeWire also serves the PulseAudio socket, so its own socket is
    // looked for first.
    struct stat st {};
    if (::stat((*runtime_dir + "/pipewire-0").c_str(), &st) == 0) return "pipewire";
    if (::stat((*runtime_dir + "/pulse/native").c_str(), &st) == 0) return "pulseaudio";
    return "none";
}

std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace sorvanel::platform
