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
    std::vector<double> ours, bare;
    for (int i = 0; i < kPairs; ++i) {
        sorvanel::test_support::ScratchFolder a("bench"), b("bench");
        // Every folder the program writes lies in the scratch folder.
        const std::string root = a.path().string();
        const auto mine =
            idle_pss_kib({SORVANEL_BINARY}, sorvanel::bench::user_folders_below(root));
        const auto theirs = idle_pss_kib({SORVANEL_BARE_WINDOW, b.path().string(), "--stay"}, {});
        if (mine == 0 || theirs == 0) {
            std::puts("failed: no memory figure");
            return 1;
        }
        ours.push_back(static_cast<double>(mine) / 1024);
        bare.push_back(static_cast<double>(theirs) / 1024);
    }
    const auto pairs = sorvanel::bench::paired_spread(ours, bare);
    sorvanel::bench::print_spread("idle PSS after 10 s (UI + web + network processes), Sorvanel",
                                  pairs.ours, "MiB");
    sorvanel::bench::print_spread("idle PSS after 10 s, bare window", pairs.theirs, "MiB");
    sorvanel::bench::print_ratio("sorvanel/bare-window idle PSS", pairs.ratio, kPairs,
                                 "at most 1.10");
    return 0;
}
