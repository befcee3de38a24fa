/*
 * Checks what the platform code reports about a Linux machine: memory, processors, container
 * limits, desktop session, sound server, power, system version and disk. Most tests build a small
 * tree of text files in a scratch folder, hand its paths over as MachineSources and compare the
 * resulting profile with figures worked out by hand. The tree is read again at each snapshot, so a
 * test can rewrite a file and take another snapshot to see the effect. Session and sound server
 * tests pass a lookup function in place of the process environment. The last tests run against the
 * real machine, so they check presence, lower bounds and agreement between threads rather than
 * exact values.
 */
#include "sorvanel/platform/machine.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/hardware.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <stdlib.h>

namespace core = sorvanel::core;
namespace platform = sorvanel::platform;
namespace fs = std::filesystem;

namespace {

// A throw-away folder standing in for /proc, /sys and /etc.
class FixtureTree {
public:
    // Creates proc and sys up front so that both roots exist even in a test that writes nothing.
    // The etc and usr folders appear when a test writes into them, which lets a bare tree stand
    // for a machine without an os-release file.
    FixtureTree() {
        fs::create_directories(m_root / "proc");
        fs::create_directories(m_root / "sys");
    }

    // The path is relative to the scratch root and its parent folders are made on demand. An
    // existing file is replaced, which is how tests change a figure between two snapshots. The
    // stream is a temporary, so it is flushed and closed at the end of the statement, before a
    // snapshot can read the file.
    void write(const std::string& relative, const std::string& content) const {
        const fs::path path = m_root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }
    // Serves the cases where an empty folder matters, or where a folder must sit at a path at
    // which a file is expected.
    void mkdir(const std::string& relative) const { fs::create_directories(m_root / relative); }

    // Builds a new value at each call, so a test can alter its copy, such as the allowed
    // processors or the disk path, without affecting the tree or later calls.
    platform::MachineSources sources() const {
        platform::MachineSources s;
        s.proc_root = (m_root / "proc").string();
        s.sys_root = (m_root / "sys").string();
        s.os_release = (m_root / "etc/os-release").string();
        s.os_release_fallback = (m_root / "usr/lib/os-release").string();
        s.disk_root = m_root.string();
        // A fixed release keeps the expected os_version texts independent of the kernel the tests
        // run on.
        s.kernel_release = "6.1.0-test";
        // The fixture's machines let the process run anywhere.
        s.allowed_cpus.emplace();
        // Ids 0 to 63 cover the highest processor the fixtures put online, which is 8, so the mask
        // removes nothing unless a test replaces it.
        for (std::uint32_t cpu = 0; cpu < 64; ++cpu) s.allowed_cpus->push_back(cpu);
        s.now = 1'700'000'000;
        return s;
    }

    // MemTotal 100000 kB with `available_kb` available.
    void meminfo(std::uint64_t available_kb) const {
        // MemFree is held at 1000 kB, far from the available figure: a load worked out from it
        // would be 99 and would fail the Normal and Warning checks. Swap is 2048 kB with 1024 kB
        // free, so 1024 kB counts as used.
        write("proc/meminfo",
              "MemTotal:         100000 kB\nMemFree:           1000 kB\nMemAvailable:   " +
                  std::to_string(available_kb) +
                  " kB\nBuffers:            10 kB\nSwapTotal:        2048 kB\nSwapFree:         "
                  "1024 kB\n");
    }

    // `count` online processors, each its own physical core.
    void processors(int count) const {
        // The list is an inclusive range: a count of 8 writes "0-7". The count must be at least 1,
        // since 0 would write "0--1".
        write("sys/devices/system/cpu/online", "0-" + std::to_string(count - 1) + "\n");
        for (int cpu = 0; cpu < count; ++cpu) {
            // All processors share package 0 but have different core ids, so the physical count
            // equals the logical one until a mask or quota lowers it.
            const std::string dir =
                "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            write(dir + "core_id", std::to_string(cpu) + "\n");
            write(dir + "physical_package_id", "0\n");
        }
    }

    // Lays out one supply as a folder holding a type file and one file per attribute. A second
    // call with the same name overwrites the files it lists and leaves the others as they were.
    void supply(const std::string& name, const std::string& type,
                std::initializer_list<std::pair<std::string, std::string>> files) const {
        const std::string dir = "sys/class/power_supply/" + name + "/";
        write(dir + "type", type + "\n");
        for (const auto& [file, value] : files) write(dir + file, value + "\n");
    }

private:
    // Must stay declared before m_root: members are initialised in declaration order, and m_root
    // takes its path from this one.
    sorvanel::test_support::ScratchFolder m_scratch{"machine"};
    fs::path m_root = m_scratch.path();
};

}  // namespace

// Load is the share of memory that is not available, in percent: 16000 of 100000 kB available
// gives 84. The values sit on both sides of the two limits, showing that 85 already counts as
// Warning and 95 as Critical.
TEST(MachineMemory, LoadSetsThePressure) {
    FixtureTree tree;
    tree.meminfo(16000);  // load 84
    EXPECT_EQ(platform::machine_snapshot(tree.sources()).memory_pressure,
              core::MemoryPressure::Normal);
    tree.meminfo(15000);  // load 85
    EXPECT_EQ(platform::machine_snapshot(tree.sources()).memory_pressure,
              core::MemoryPressure::Warning);
    tree.meminfo(6000);  // load 94
    EXPECT_EQ(platform::machine_snapshot(tree.sources()).memory_pressure,
              core::MemoryPressure::Warning);
    tree.meminfo(5000);  // load 95
    EXPECT_EQ(platform::machine_snapshot(tree.sources()).memory_pressure,
              core::MemoryPressure::Critical);
}

// The kB of meminfo are units of 1024 bytes, so 16000 kB must come out as 16,384,000 bytes. Used
// swap is not in the file; it is the total less the free part.
TEST(MachineMemory, FiguresAreBytes) {
    FixtureTree tree;
    tree.meminfo(16000);
    const auto p = platform::machine_snapshot(tree.sources());
    EXPECT_EQ(p.total_memory_bytes, 100000ULL * 1024);
    EXPECT_EQ(p.available_memory_bytes, 16000ULL * 1024);
    EXPECT_EQ(p.swap_total_bytes, 2048ULL * 1024);
    EXPECT_EQ(p.swap_used_bytes, 1024ULL * 1024);
    // Never measured here: the budget rules rely on these staying absent.
    EXPECT_FALSE(p.free_memory_bytes || p.reclaimable_memory_bytes || p.wired_memory_bytes ||
                 p.compressed_memory_bytes);
    EXPECT_EQ(p.paging, core::PagingStats{});
    EXPECT_FALSE(p.gpu_name || p.gpu_vendor || p.gpu_cores || p.gpu_memory_bytes);
    EXPECT_FALSE(p.cpu_cores_performance || p.cpu_cores_efficiency);
}

// A swap total of 0 means the machine has no swap, so both swap figures are left out, and the JSON
// form shows null instead of 0.
TEST(MachineMemory, NoSwapIsAbsentNotZero) {
    FixtureTree tree;
    tree.write("proc/meminfo",
               "MemTotal: 8000 kB\nMemAvailable: 4000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    const auto p = platform::machine_snapshot(tree.sources());
    EXPECT_FALSE(p.swap_total_bytes.has_value());
    EXPECT_FALSE(p.swap_used_bytes.has_value());
    EXPECT_EQ(core::to_json(p)["swap_total_bytes"], nullptr);
}

// Goes through four ways in which the file can fail to give figures. Pressure needs both the total
// and the available figure, so it is Unknown in all four, even where the total can be read.
TEST(MachineMemory, UnreadableMeminfoLeavesFiguresUnknown) {
    FixtureTree missing;
    auto p = platform::machine_snapshot(missing.sources());
    EXPECT_FALSE(p.total_memory_bytes || p.available_memory_bytes || p.swap_total_bytes ||
                 p.swap_used_bytes);
    EXPECT_EQ(p.memory_pressure, core::MemoryPressure::Unknown);

    // On Linux a folder can be opened for reading and fail only at the read itself, so this takes
    // a different path from a missing file.
    FixtureTree directory;
    directory.mkdir("proc/meminfo");
    p = platform::machine_snapshot(directory.sources());
    EXPECT_FALSE(p.total_memory_bytes.has_value());
    EXPECT_EQ(p.memory_pressure, core::MemoryPressure::Unknown);

    // A word and a negative number must both be rejected. Were -5 converted to an unsigned figure,
    // it would become a huge amount of available memory.
    FixtureTree garbage;
    garbage.write("proc/meminfo", "MemTotal: lots kB\nMemAvailable: -5 kB\n:::\n\n\x01\x02");
    p = platform::machine_snapshot(garbage.sources());
    EXPECT_FALSE(p.total_memory_bytes || p.available_memory_bytes);
    EXPECT_EQ(p.memory_pressure, core::MemoryPressure::Unknown);

    // The total is still reported by itself; the missing available figure stays absent and is not
    // replaced by a guess.
    FixtureTree no_available;
    no_available.write("proc/meminfo", "MemTotal: 8000 kB\n");
    p = platform::machine_snapshot(no_available.sources());
    EXPECT_EQ(p.total_memory_bytes, 8000ULL * 1024);
    EXPECT_FALSE(p.available_memory_bytes.has_value());
    EXPECT_EQ(p.memory_pressure, core::MemoryPressure::Unknown);
}

TEST(MachineCpu, BrandAndCoresFromCpuinfoAndTopology) {
    FixtureTree tree;
    // The first model name is the one reported, with the blanks around it trimmed; the differing
    // name of processor 1 is ignored.
    tree.write("proc/cpuinfo",
               "processor\t: 0\nmodel name\t:   AMD Ryzen 7 7840U   \n\nprocessor\t: 1\nmodel "
               "name\t: other\n\n"
               "processor\t: 2\n\nprocessor\t: 3\n");
    tree.write("sys/devices/system/cpu/online", "0-3\n");
    // Core ids run 0, 1, 0, 1, so four logical processors share two physical cores, as with two
    // threads per core.
    for (int cpu = 0; cpu < 4; ++cpu) {
        const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        tree.write(dir + "core_id", std::to_string(cpu % 2) + "\n");
        tree.write(dir + "physical_package_id", "0\n");
    }
    auto p = platform::machine_snapshot(tree.sources());
    EXPECT_EQ(p.cpu_brand, "AMD Ryzen 7 7840U");
    EXPECT_EQ(p.cpu_cores_logical, 4u);
    EXPECT_EQ(p.cpu_cores_physical, 2u);

    // A second package with the same core ids adds its own cores.
    tree.write("sys/devices/system/cpu/online", "0-3,8\n");
    // A core is identified by package and core id together. Core 0 of package 1 is therefore new
    // beside core 0 of package 0, giving 2 + 1 = 3; counting core ids alone would still give 2.
    // The list "0-3,8" holds 4 + 1 = 5 processors.
    tree.write("sys/devices/system/cpu/cpu8/topology/core_id", "0\n");
    tree.write("sys/devices/system/cpu/cpu8/topology/physical_package_id", "1\n");
    p = platform::machine_snapshot(tree.sources());
    EXPECT_EQ(p.cpu_cores_logical, 5u);
    EXPECT_EQ(p.cpu_cores_physical, 3u);
}

// Without topology files the physical count is left absent rather than assumed equal to the
// logical one. The online list here has no final newline and must still parse.
TEST(MachineCpu, MissingTopologyLeavesPhysicalCoresUnknown) {
    FixtureTree tree;
    tree.write("sys/devices/system/cpu/online", "0-7");
    auto p = platform::machine_snapshot(tree.sources());
    EXPECT_EQ(p.cpu_cores_logical, 8u);
    EXPECT_FALSE(p.cpu_cores_physical.has_value());
    EXPECT_FALSE(p.cpu_brand.has_value());
}

// When the online list is missing or malformed, the logical count comes from the processor entries
// in cpuinfo, two here.
TEST(MachineCpu, WithoutOnlineListCountsProcessors) {
    FixtureTree tree;
    tree.write("proc/cpuinfo", "processor : 0\nmodel name : \t \nprocessor : 1\n");
    auto p = platform::machine_snapshot(tree.sources());
    EXPECT_EQ(p.cpu_cores_logical, 2u);
    EXPECT_FALSE(p.cpu_brand.has_value());                 // a blank brand is absent
    tree.write("sys/devices/system/cpu/online", "3-1\n");  // malformed: fall back
    EXPECT_EQ(platform::machine_snapshot(tree.sources()).cpu_cores_logical, 2u);
}

TEST(MachineCpu, OnlyProcessorsThisProcessMayRunOnCount) {
    const FixtureTree tree;
    tree.processors(8);
    auto sources = tree.sources();
    // Of the online processors 0 to 7, the mask leaves 2, 3 and 6. Each has its own core, so the
    // physical count is 3 as well.
    sources.allowed_cpus = std::vector<std::uint32_t>{2, 3, 6, 40};  // 40 is not online
    auto p = platform::machine_snapshot(sources);
    EXPECT_EQ(p.cpu_cores_logical, 3u);
    EXPECT_EQ(p.cpu_cores_physical, 3u);

    // Without an online list the mask still bounds the processor count.
    tree.write("sys/devices/system/cpu/online", "garbage");
    // Four processor entries against a mask of two ids must give 2, so the fallback count cannot
    // exceed what the process may use.
    tree.write("proc/cpuinfo", "processor : 0\nprocessor : 1\nprocessor : 2\nprocessor : 3\n");
    sources.allowed_cpus = std::vector<std::uint32_t>{0, 1};
    EXPECT_EQ(platform::machine_snapshot(sources).cpu_cores_logical, 2u);
}

// A cpu.max file holds a quota and a period, and their quotient rounded up is the number of
// processors granted. Limits are looked up from the process's own cgroup towards the mount root,
// and the smallest one applies. A malformed or unusable entry leaves the 8 processors of the
// fixture untouched.
TEST(MachineCpu, ACgroupQuotaLimitsTheProcessorsAndSoTheThreads) {
    struct Case {
        const char* name;
        std::string cgroup;                                        // /proc/self/cgroup
        std::vector<std::pair<std::string, std::string>> cpu_max;  // folder below the mount
        std::uint32_t logical;
    };
    // Worked through: 150000 / 100000 is 1.5 and becomes 2; 1000 / 100000 is 0.01 and becomes 1,
    // so the count does not drop to zero; 6400000 / 100000 is 64 and stays at the machine's 8.
    const std::vector<Case> cases = {
        {"no cgroup file", "", {}, 8},
        {"no quota", "0::/box\n", {{"box", "max 100000"}}, 8},
        {"one and a half processors round up", "0::/box\n", {{"box", "150000 100000"}}, 2},
        {"less than one processor is one", "0::/box\n", {{"box", "1000 100000"}}, 1},
        {"a quota above the machine changes nothing", "0::/box\n", {{"box", "6400000 100000"}}, 8},
        {"a parent's quota binds its children",
         "1:cpu:/\n0::/box/inner\n",
         {{"box", "300000 100000"}, {"box/inner", "max 100000"}},
         3},
        {"the tightest quota on the way up wins",
         "0::/box/inner\n",
         {{"box", "500000 100000"}, {"box/inner", "200000 100000"}},
         2},
        {"the container's own root", "0::/\n", {{"", "400000 100000"}}, 4},
        {"a zero period is malformed", "0::/box\n", {{"box", "100000 0"}}, 8},
        {"a malformed quota is ignored", "0::/box\n", {{"box", "lots"}}, 8},
        {"a cgroup outside this namespace", "0::/../outer\n", {{"outer", "100000 100000"}}, 8},
        {"a cgroup v1 line only", "4:cpu:/box\n", {{"box", "100000 100000"}}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FixtureTree tree;
        tree.processors(8);
        // The first case leaves the file out altogether instead of writing an empty one.
        if (!c.cgroup.empty()) tree.write("proc/self/cgroup", c.cgroup);
        for (const auto& [folder, text] : c.cpu_max)
            tree.write("sys/fs/cgroup/" + folder + (folder.empty() ? "" : "/") + "cpu.max",
                       text + "\n");
        const auto p = platform::machine_snapshot(tree.sources());
        EXPECT_EQ(p.cpu_cores_logical, c.logical);
        // An assertion that ends the test is needed here, because the next check dereferences the
        // value.
        ASSERT_TRUE(p.cpu_cores_physical.has_value());
        // The topology files still describe 8 cores, so the quota has to lower the physical count
        // too; otherwise a profile could claim more cores than logical processors.
        EXPECT_LE(*p.cpu_cores_physical, c.logical);
        // The planner's threads never exceed what the container may use.
        EXPECT_LE(core::recommended_threads(p), c.logical);
    }
}

// The inner cgroup's "max" means no limit of its own, so the parent's 2147483648 bytes apply. The
// quota of 250000 per 100000 is 2.5 processors, reported as 3. A tree without cgroup files yields
// a default ContainerLimits.
TEST(ContainerLimits, TheTightestMemoryAndCpuLimitsOnTheWayUpAreReported) {
    const FixtureTree tree;
    tree.write("proc/self/cgroup", "0::/box/inner\n");
    tree.write("sys/fs/cgroup/box/memory.max", "2147483648\n");
    tree.write("sys/fs/cgroup/box/inner/memory.max", "max\n");
    tree.write("sys/fs/cgroup/box/cpu.max", "250000 100000\n");
    EXPECT_EQ(platform::container_limits(tree.sources()),
              (platform::ContainerLimits{2147483648u, 3u}));

    const FixtureTree bare;
    EXPECT_EQ(platform::container_limits(bare.sources()), platform::ContainerLimits{});
}

// A session type that is set decides by itself: x11 wins over a Wayland display, and an unfamiliar
// type gives "other" without a look at the displays. Those count when the type is unset, and with
// neither the answer is "none".
TEST(DesktopSession, KindComesFromTheSessionTypeElseTheDisplay) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        const char* kind;
    };
    for (const Case& c :
         std::vector<Case>{{{{"XDG_SESSION_TYPE", "wayland"}}, "wayland"},
                           {{{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "w"}}, "x11"},
                           {{{"XDG_SESSION_TYPE", "mir"}}, "other"},
                           {{{"WAYLAND_DISPLAY", "wayland-0"}}, "wayland"},
                           {{{"DISPLAY", ":99"}}, "x11"},
                           {{}, "none"}}) {
        // Plays the part of the environment, so the result does not depend on the session the
        // tests run in. A name missing from the map reads as an unset variable.
        const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            const auto found = c.env.find(name);
            return found == c.env.end() ? std::nullopt : std::optional(found->second);
        };
        EXPECT_EQ(platform::session_kind(lookup), c.kind);
    }
}

TEST(DesktopSession, SoundServerIsKnownByItsSocket) {
    const FixtureTree tree;
    // Resolves to the run folder beside proc. The way through ".." works because the fixture's
    // constructor has already created proc.
    const std::string runtime_dir = tree.sources().proc_root + "/../run";
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_RUNTIME_DIR") return runtime_dir;
        return std::nullopt;
    };
    EXPECT_EQ(platform::sound_server(lookup), "none");
    // The order of these steps matters: the PulseAudio path is tested alone first, then with the
    // PipeWire one beside it, which must take precedence. Plain files are enough here, so
    // detection rests on the path being there, not on a connection.
    tree.write("run/pulse/native", "");
    EXPECT_EQ(platform::sound_server(lookup), "pulseaudio");
    tree.write("run/pipewire-0", "");  // PipeWire serves the PulseAudio socket too
    EXPECT_EQ(platform::sound_server(lookup), "pipewire");
}

// An online mains supply settles the answer, even with a battery present at 40 percent.
TEST(MachinePower, MainsOnlineIsAc) {
    FixtureTree tree;
    tree.supply("AC", "Mains", {{"online", "1"}});
    tree.supply("BAT0", "Battery", {{"capacity", "40"}, {"present", "1"}});
    EXPECT_EQ(platform::machine_snapshot(tree.sources()).power_source, core::PowerSource::ac());
}

// The mains adapter is offline, so the answer has to come from the USB supply. Looking at Mains
// entries alone would miss a laptop charged over USB.
TEST(MachinePower, AUsbChargerOnlineIsAcToo) {
    FixtureTree tree;
    tree.supply("ADP1", "Mains", {{"online", "0"}});
    tree.supply("ucsi-source-psy-USBC000:001", "USB", {{"online", "1"}});
    tree.supply("BAT0", "Battery", {{"capacity", "80"}});
    EXPECT_EQ(platform::machine_snapshot(tree.sources()).power_source, core::PowerSource::ac());
}

TEST(MachinePower, OnBatteryReportsPercentAndNullAboveHundred) {
    FixtureTree tree;
    // The offline mains entry is what allows the conclusion that the machine runs on its battery;
    // a battery without such an entry gives unknown.
    tree.supply("AC", "Mains", {{"online", "0"}});
    tree.supply("BAT0", "Battery", {{"capacity", "55"}});
    auto p = platform::machine_snapshot(tree.sources());
    EXPECT_EQ(p.power_source, core::PowerSource::battery(55));
    EXPECT_EQ(core::json::dump_compact(core::to_json(p)["power_source"]),
              R"({"source":"battery","percent":55})");
    // Overwrites the capacity of the same battery. 255 is no valid percentage, so the percent is
    // dropped while the source remains battery.
    tree.supply("BAT0", "Battery", {{"capacity", "255"}});
    p = platform::machine_snapshot(tree.sources());
    EXPECT_EQ(p.power_source, core::PowerSource::battery(std::nullopt));
    EXPECT_EQ(core::json::dump_compact(core::to_json(p)["power_source"]),
              R"({"source":"battery","percent":null})");
}

// An empty supply folder means the system lists no battery, as on a desktop, and counts as mains.
// A missing folder gives no information, hence unknown.
TEST(MachinePower, NoSupplyIsMainsAndUnreadableIsUnknown) {
    FixtureTree tree;
    tree.mkdir("sys/class/power_supply");
    EXPECT_EQ(platform::machine_snapshot(tree.sources()).power_source, core::PowerSource::ac());
    FixtureTree bare;  // no power_supply folder at all
    EXPECT_EQ(platform::machine_snapshot(bare.sources()).power_source,
              core::PowerSource::unknown());
}

TEST(MachinePower, LaptopWithoutAcLineIsUnknownAndPeripheralBatteriesDoNotCount) {
    FixtureTree tree;
    tree.supply("BAT1", "Battery", {{"capacity", "70"}});
    EXPECT_EQ(platform::machine_snapshot(tree.sources()).power_source,
              core::PowerSource::unknown());

    // The scope "Device" marks the battery of a peripheral such as a mouse. Once it is ignored no
    // system battery remains, so the result is mains although the AC entry says offline; counting
    // it would wrongly report battery at 20 percent.
    FixtureTree desk;
    desk.supply("hidpp_battery_0", "Battery", {{"scope", "Device"}, {"capacity", "20"}});
    desk.supply("AC0", "Mains", {{"online", "0"}});
    EXPECT_EQ(platform::machine_snapshot(desk.sources()).power_source, core::PowerSource::ac());
}

// The text joins NAME, VERSION_ID and the kernel release in brackets, with the quotes removed.
// PRETTY_NAME is not used: it would bring "(bookworm)" into the result.
TEST(MachineOs, VersionFromOsReleaseAndKernel) {
    FixtureTree tree;
    tree.write("etc/os-release",
               "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
               "VERSION_ID=\"12\"\nID=debian\n");
    auto p = platform::machine_snapshot(tree.sources());
    EXPECT_EQ(p.os, "Linux");
    EXPECT_EQ(p.arch, "x86_64");
    EXPECT_EQ(p.os_version, "Debian GNU/Linux 12 (6.1.0-test)");

    // With no file under etc, the one under usr/lib is read. It uses single quotes and has no
    // VERSION_ID, and the missing version must not leave a double space.
    FixtureTree fallback;
    fallback.write("usr/lib/os-release", "NAME='Arch Linux'\n");
    EXPECT_EQ(platform::machine_snapshot(fallback.sources()).os_version, "Arch Linux (6.1.0-test)");

    FixtureTree none;
    EXPECT_EQ(platform::machine_snapshot(none.sources()).os_version, "(6.1.0-test)");
    auto sources = none.sources();
    sources.kernel_release = "";
    EXPECT_FALSE(platform::machine_snapshot(sources).os_version.has_value());
}

// These facts hold even for an empty tree. The measurement time comes from the sources' now value,
// not from the clock, which is why it can be compared exactly.
TEST(MachineFixed, FixedFactsAndMeasurementTime) {
    FixtureTree tree;
    const auto p = platform::machine_snapshot(tree.sources());
    EXPECT_EQ(p.accelerators, std::vector<core::AcceleratorKind>{core::AcceleratorKind::Cpu});
    EXPECT_EQ(p.unified_memory, false);
    EXPECT_EQ(p.thermal, core::ThermalState::Unknown);
    EXPECT_EQ(p.measured_at, 1'700'000'000);
}

TEST(MachineDisk, FreeSpaceOfNearestExistingFolder) {
    FixtureTree tree;
    auto sources = tree.sources();
    // None of these folders exist, so the free space has to be taken from the nearest parent that
    // does, here the scratch root. A query on the full path would fail and leave the figure
    // absent.
    sources.disk_root += "/not/there/yet";
    const auto p = platform::machine_snapshot(sources);
    ASSERT_TRUE(p.free_disk_bytes.has_value());
    EXPECT_GT(*p.free_disk_bytes, 0u);
}

TEST(MachineReal, ThisMachineReportsItsMemory) {
    const auto p = platform::machine_snapshot();
    ASSERT_TRUE(p.total_memory_bytes.has_value());
    EXPECT_GT(*p.total_memory_bytes, 0u);
    EXPECT_TRUE(p.available_memory_bytes.has_value());
    EXPECT_NE(p.memory_pressure, core::MemoryPressure::Unknown);
    ASSERT_TRUE(p.cpu_cores_logical.has_value());
    EXPECT_GT(*p.cpu_cores_logical, 0u);
    EXPECT_TRUE(p.free_disk_bytes.has_value());
    EXPECT_TRUE(p.os_version.has_value());
    EXPECT_GT(p.measured_at, 0);
    EXPECT_EQ(p.os, "Linux");
}

// On Linux affinity belongs to a thread, and pid 0 means the calling one. Pinning a separate
// thread keeps the restriction away from the test's own thread, and the snapshot must be taken
// inside it to see the mask. If processor 0 cannot be used, the value stays empty and the
// assertion below explains why.
TEST(MachineReal, AThreadPinnedToOneProcessorSeesOne) {
    std::optional<std::uint32_t> logical;
    std::thread pinned([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
        logical = platform::machine_snapshot().cpu_cores_logical;
    });
    pinned.join();
    ASSERT_TRUE(logical.has_value()) << "processor 0 is not available to this test";
    EXPECT_EQ(*logical, 1u);
}

// Compares totals alone, since available memory can change between the two snapshots. The join
// must come before the comparison, because the other thread writes its profile without a lock.
TEST(MachineReal, SnapshotsFromTwoThreadsAgreeOnTotals) {
    core::HardwareProfile other;
    std::thread t([&] { other = platform::machine_snapshot(); });
    const auto mine = platform::machine_snapshot();
    t.join();
    EXPECT_EQ(mine.total_memory_bytes, other.total_memory_bytes);
    EXPECT_EQ(mine.cpu_cores_logical, other.cpu_cores_logical);
}
