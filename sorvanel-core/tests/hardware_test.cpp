/*
 * Checks the rules that turn raw hardware readings into a machine description, and the JSON
 * written from it. Memory figures become a load in percent and the load a pressure level, while
 * the power line and battery readings become a power source. Readings that are missing or make no
 * sense must end as unknown or absent, not as a made-up number. Two ready-made machines, one
 * knowing nothing and one with a given memory size, serve as the base for comparing whole records.
 */
#include "sorvanel/core/hardware.hpp"

#include "sorvanel/core/json.hpp"

#include <gtest/gtest.h>

namespace core = sorvanel::core;
using core::AcLine;
using core::MemoryPressure;
using core::PowerSource;

// Each level is tested on both sides of its border: warning starts at 85 and critical at 95. A
// missing load is unknown and not normal.
TEST(HardwarePressure, FollowsTheMemoryLoad) {
    EXPECT_EQ(core::pressure_from_load(0u), MemoryPressure::Normal);
    EXPECT_EQ(core::pressure_from_load(84u), MemoryPressure::Normal);
    EXPECT_EQ(core::pressure_from_load(85u), MemoryPressure::Warning);
    EXPECT_EQ(core::pressure_from_load(94u), MemoryPressure::Warning);
    EXPECT_EQ(core::pressure_from_load(95u), MemoryPressure::Critical);
    EXPECT_EQ(core::pressure_from_load(100u), MemoryPressure::Critical);
    EXPECT_EQ(core::pressure_from_load(std::nullopt), MemoryPressure::Unknown);
}

TEST(HardwarePressure, LoadIsUsedShareRoundedDown) {
    // The used share is (100 − 16) / 100, so 84 %. Rounding down matters at the border: 84.9 %
    // rounded up would already be a warning.
    EXPECT_EQ(core::memory_load_percent(100u, 16u), 84u);
    EXPECT_EQ(core::memory_load_percent(1000u, 151u), 84u);  // 84.9 % rounds down
    EXPECT_EQ(core::memory_load_percent(100u, 0u), 100u);
    // More available than total memory gives 0. A plain unsigned subtraction would wrap around to
    // a huge used amount.
    EXPECT_EQ(core::memory_load_percent(100u, 200u), 0u);
    // Multiplying this value by 100 does not fit into 64 bits, so the calculation must avoid that
    // overflow to reach 100.
    EXPECT_EQ(core::memory_load_percent(UINT64_MAX, 0u), 100u);
    // A total of zero would mean dividing by zero, so there is no result, just as when either
    // reading is missing.
    EXPECT_FALSE(core::memory_load_percent(0u, 0u).has_value());
    EXPECT_FALSE(core::memory_load_percent(std::nullopt, 5u).has_value());
    EXPECT_FALSE(core::memory_load_percent(5u, std::nullopt).has_value());
}

TEST(HardwarePower, FollowsTheAcLineAndBattery) {
    EXPECT_EQ(core::power_source_from({AcLine::Online, true, 40u}), PowerSource::ac());
    EXPECT_EQ(core::power_source_from({AcLine::Offline, true, 55u}), PowerSource::battery(55));
    EXPECT_EQ(core::power_source_from({AcLine::Offline, true, 100u}), PowerSource::battery(100));
    // 255 is no valid percentage. The charge is dropped, but the machine still counts as running
    // on battery.
    EXPECT_EQ(core::power_source_from({AcLine::Offline, true, 255u}),
              PowerSource::battery(std::nullopt));
    EXPECT_EQ(core::power_source_from({AcLine::Offline, true, std::nullopt}),
              PowerSource::battery(std::nullopt));
    // With no battery present the machine must be getting power from elsewhere, so the missing
    // battery outweighs the offline line.
    EXPECT_EQ(core::power_source_from({AcLine::Offline, false, std::nullopt}), PowerSource::ac());
    // A desktop without battery whose line cannot be told is on mains; a laptop is unknown.
    EXPECT_EQ(core::power_source_from({AcLine::Unknown, false, std::nullopt}), PowerSource::ac());
    EXPECT_EQ(core::power_source_from({AcLine::Unknown, true, 80u}), PowerSource::unknown());
}

TEST(HardwarePower, WritesTaggedObjects) {
    using core::json::dump_compact;
    EXPECT_EQ(dump_compact(core::to_json(PowerSource::ac())), R"({"source":"ac"})");
    EXPECT_EQ(dump_compact(core::to_json(PowerSource::battery(55))),
              R"({"source":"battery","percent":55})");
    // An unknown charge is written as null and the member stays, while the other sources have no
    // percent member at all.
    EXPECT_EQ(dump_compact(core::to_json(PowerSource::battery(std::nullopt))),
              R"({"source":"battery","percent":null})");
    EXPECT_EQ(dump_compact(core::to_json(PowerSource::unknown())), R"({"source":"unknown"})");
}

TEST(HardwareMachines, UnknownMachineKnowsNothing) {
    const auto m = core::unknown_machine();
    EXPECT_EQ(m.os, "linux");
    EXPECT_EQ(m.arch, "x86_64");
    // The processor is listed even on an unknown machine, so the list of accelerators is not
    // empty.
    EXPECT_EQ(m.accelerators, std::vector<core::AcceleratorKind>{core::AcceleratorKind::Cpu});
    EXPECT_EQ(m.memory_pressure, MemoryPressure::Unknown);
    EXPECT_EQ(m.power_source, PowerSource::unknown());
    EXPECT_EQ(m.thermal, core::ThermalState::Unknown);
    EXPECT_EQ(m.unified_memory, false);
    EXPECT_EQ(m.measured_at, 0);
    // This asks whether the optional fields hold a value, not whether the value is nonzero: a
    // stored 0 would fail the check too.
    EXPECT_FALSE(m.total_memory_bytes || m.available_memory_bytes || m.cpu_brand || m.os_version ||
                 m.cpu_cores_logical || m.free_disk_bytes || m.swap_total_bytes);
}

TEST(HardwareMachines, TestMachineIsCalmWithThreeQuartersAvailable) {
    const auto m = core::test_machine(4);
    // 4 × 1024³ bytes. Three quarters of it are 3 × 1024³, a load of 25 %, which fits the normal
    // pressure.
    EXPECT_EQ(m.total_memory_bytes, 4'294'967'296ULL);
    EXPECT_EQ(m.available_memory_bytes, 3'221'225'472ULL);
    EXPECT_EQ(m.memory_pressure, MemoryPressure::Normal);
    // Starts from the unknown machine and copies the three fields that may differ. Comparing the
    // whole records then catches a change in a field not named here.
    auto expected = core::unknown_machine();
    expected.total_memory_bytes = m.total_memory_bytes;
    expected.available_memory_bytes = m.available_memory_bytes;
    expected.memory_pressure = MemoryPressure::Normal;
    EXPECT_EQ(m, expected);
}

// The adjacent literals join into one line without blanks. The comparison is on text, so the order
// and names of the members and the nulls for missing values are fixed too. Adding a field to the
// record's JSON means extending this text.
TEST(HardwareJson, MatchesGoldenTextOfTestMachine) {
    EXPECT_EQ(
        core::json::dump_compact(core::to_json(core::test_machine(16))),
        R"({"os":"linux","os_version":null,"arch":"x86_64","cpu_brand":null,)"
        R"("cpu_cores_physical":null,"cpu_cores_logical":null,"cpu_cores_performance":null,)"
        R"("cpu_cores_efficiency":null,"total_memory_bytes":17179869184,)"
        R"("available_memory_bytes":12884901888,"free_memory_bytes":null,)"
        R"("reclaimable_memory_bytes":null,"wired_memory_bytes":null,"compressed_memory_bytes":null,)"
        R"("swap_used_bytes":null,"swap_total_bytes":null,"memory_pressure":"normal",)"
        R"("paging":{"pageouts_per_sec":null,"swapouts_per_sec":null,"interval_secs":null,)"
        R"("page_size_bytes":null},"gpu_name":null,"gpu_vendor":null,"gpu_cores":null,)"
        R"("gpu_memory_bytes":null,"unified_memory":false,"free_disk_bytes":null,)"
        R"("accelerators":["cpu"],"power_source":{"source":"unknown"},"thermal":"unknown",)"
        R"("measured_at":0})");
}

TEST(HardwareJson, WritesMeasuredFigures) {
    auto m = core::unknown_machine();
    m.os_version = "Debian GNU/Linux 12 (6.1.0)";
    m.cpu_brand = "AMD Ryzen 7";
    m.cpu_cores_physical = 8;
    m.cpu_cores_logical = 16;
    m.swap_total_bytes = 1024;
    // 1.5 has an exact binary form, so its JSON text is short and predictable.
    m.paging.pageouts_per_sec = 1.5;
    m.paging.page_size_bytes = 4096;
    m.power_source = PowerSource::battery(55);
    // The order of the list is kept in the JSON, and the last word shows the underscore in the
    // written form.
    m.accelerators = {core::AcceleratorKind::Cpu, core::AcceleratorKind::DirectMl};
    m.measured_at = 1'700'000'000;
    const auto j = core::to_json(m);
    EXPECT_EQ(j["os_version"], "Debian GNU/Linux 12 (6.1.0)");
    EXPECT_EQ(j["cpu_cores_logical"], 16);
    EXPECT_EQ(
        core::json::dump_compact(j["paging"]),
        R"({"pageouts_per_sec":1.5,"swapouts_per_sec":null,"interval_secs":null,"page_size_bytes":4096})");
    EXPECT_EQ(core::json::dump_compact(j["accelerators"]), R"(["cpu","direct_ml"])");
    EXPECT_EQ(core::json::dump_compact(j["power_source"]), R"({"source":"battery","percent":55})");
    EXPECT_EQ(j["measured_at"], 1'700'000'000);
}

// Each listed kind is written as a word and read back, so the two tables cannot drift apart for
// these kinds. A new kind has to be added to the list by hand.
TEST(HardwareWords, RoundTripAccelerators) {
    for (auto kind :
         {core::AcceleratorKind::Cpu, core::AcceleratorKind::Metal, core::AcceleratorKind::Cuda,
          core::AcceleratorKind::Vulkan, core::AcceleratorKind::DirectMl})
        EXPECT_EQ(core::parse_accelerator(core::accelerator_word(kind)), kind);
    // Reading is case-sensitive, and an unknown word gives no value instead of an error.
    EXPECT_FALSE(core::parse_accelerator("CPU").has_value());
}
