// Memory of the idle program: the proportional set size summed over the UI
// process and the web and network processes WebKit starts for it, 10 s after
// start, for the real `sorvanel` binary against the bare WebKitGTK window
// (bench/reference/bare_window.cpp) measured the same way in the same run,
// one after the other in pairs; the medians and ranges are printed.

#include "child.hpp"
#include "timing.hpp"

#include "sorvanel/test_support/scratch_folder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPairs = 7;
constexpr auto kSettle = std::chrono::seconds(10);

std::uint64_t idle_pss_kib(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
    sorvanel::bench::BenchChild child(argv, env);
    std::this_thread::sleep_for(kSettle);
    return sorvanel::bench::tree_pss_kib(child.pid());
}

}  // namespace

// A benchmark that fails ends with its exception's message, as it should.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main() {
    if (!std::getenv("DISPLAY")) {
        std::puts("skipped: no display");
        return 0;
    }
    std::vector<double> ours, bare, ratios;
    for (int i = 0; i < kPairs; ++i) {
        sorvanel::test_support::ScratchFolder a("bench"), b("bench");
        // Every folder the program writes lies in the scratch folder.
        const std::string root = a.path().string();
        const auto mine =
            idle_pss_kib({SORVANEL_BINARY},
                         {"APPDATA=" + root + "/roaming", "LOCALAPPDATA=" + root + "/local",
                          "XDG_DATA_HOME=" + root + "/data", "XDG_CACHE_HOME=" + root + "/cache",
                          "XDG_CONFIG_HOME=" + root + "/config"});
        const auto theirs = idle_pss_kib({SORVANEL_BARE_WINDOW, b.path().string(), "--stay"}, {});
        if (mine == 0 || theirs == 0) {
            std::puts("failed: no memory figure");
            return 1;
        }
        ours.push_back(static_cast<double>(mine) / 1024);
        bare.push_back(static_cast<double>(theirs) / 1024);
        ratios.push_back(static_cast<double>(mine) / static_cast<double>(theirs));
    }
    const auto a = sorvanel::bench::spread_of(ours);
    const auto b = sorvanel::bench::spread_of(bare);
    const auto r = sorvanel::bench::spread_of(ratios);
    std::printf(
        "idle PSS after 10 s (UI + web + network processes), medians of %d pairs: Sorvanel "
        "%.1f MiB (%.1f\u2013%.1f), bare window %.1f MiB (%.1f\u2013%.1f)\n",
        kPairs, a.median, a.low, a.high, b.median, b.low, b.high);
    std::printf(
        "ratio sorvanel/bare-window idle PSS: %.2f (goal: at most 1.10; pairs "
        "%.2f\u2013%.2f)\n",
        r.median, r.low, r.high);
    return 0;
}
