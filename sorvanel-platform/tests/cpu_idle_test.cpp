#include "sorvanel/platform/cpu_idle.hpp"

#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace platform = sorvanel::platform;
using platform::CpuTicks;

namespace {

// Two processors; the aggregate line and the lines after them are noise the
// parser must skip.
constexpr const char* kStat =
    "cpu  300 0 100 1000 50 0 0 0 0 0\n"
    "cpu0 100 0 50 500 25 0 0 0 0 0\n"
    "cpu1 200 0 50 500 25 0 0 0 7 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n"
    "cpufreq 1 2 3 4\n";

TEST(ProcStat, ReadsEachProcessorsIdleAndCountedTicks) {
    const auto cpus = platform::parse_proc_stat(kStat);
    ASSERT_EQ(cpus.size(), 2u);
    // idle + iowait; guest time (column nine) is inside user already.
    EXPECT_EQ(cpus.at(0), (CpuTicks{525, 675}));
    EXPECT_EQ(cpus.at(1), (CpuTicks{525, 775}));
}

TEST(ProcStat, MalformedLinesAreLeftOut) {
    const auto cpus = platform::parse_proc_stat(
        "cpu0 1 2 3\n"                         // too few columns to hold idle
        "cpu1 1 2 x 4 5\n"                     // not a number
        "cpuX 1 2 3 4 5\n"                     // not a processor number
        "cpu2\n"                               // nothing at all
        "cpu3 1 2 3 4\n"                       // an old kernel: no iowait column
        "cpu4 18446744073709551615 1 0 0\n");  // saturates, does not wrap
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus.at(3), (CpuTicks{4, 10}));
    EXPECT_EQ(cpus.at(4).total, UINT64_MAX);
}

TEST(IdleProcessors, SumsEachProcessorsIdleShareBetweenTwoReadings) {
    using Ticks = std::map<std::uint32_t, CpuTicks>;
    const Ticks before{{0, {100, 1000}}, {1, {100, 1000}}, {2, {100, 1000}}, {3, {100, 1000}}};
    const struct {
        const char* name;
        Ticks after;
        std::optional<double> idle;
    } cases[] = {
        {"all idle", {{0, {120, 1020}}, {1, {120, 1020}}, {2, {120, 1020}}, {3, {120, 1020}}}, 4.0},
        {"two busy, one half",
         {{0, {100, 1020}}, {1, {100, 1020}}, {2, {110, 1020}}, {3, {120, 1020}}},
         1.5},
        // A tickless processor whose counters did not move is idle.
        {"unmoved", {{0, {100, 1000}}, {1, {100, 1020}}, {2, {100, 1020}}, {3, {100, 1020}}}, 1.0},
        // One that went away, or came back with reset counters, adds nothing.
        {"offline", {{0, {120, 1020}}, {1, {0, 10}}}, 1.0},
        {"none in common", {{7, {1, 2}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto idle = platform::idle_processors(before, c.after);
        ASSERT_EQ(idle.has_value(), c.idle.has_value()) << c.name;
        if (idle) {
            EXPECT_DOUBLE_EQ(*idle, *c.idle) << c.name;
        }
    }
}

TEST(SampleIdleProcessors, ReadsTheRealFileAndFailsWithoutOne) {
    using namespace std::chrono_literals;
    const auto idle = platform::sample_idle_processors(50ms);
    ASSERT_TRUE(idle.has_value());
    EXPECT_GE(*idle, 0.0);
    EXPECT_LE(*idle, 4096.0);
    sorvanel::test_support::ScratchFolder scratch("cpu-idle");
    EXPECT_EQ(platform::sample_idle_processors(1ms, scratch.path().string()), std::nullopt);
}

}  // namespace
