// Memory of the idle program: the proportional set size summed over the UI
// process and the web and network processes WebKit starts for it, 5 s after
// start, for the real `sorvanel` binary against the bare WebKitGTK window
// (bench/reference/bare_window.cpp) measured the same way in the same run.

#include "child.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kRuns = 3;
constexpr auto kSettle = std::chrono::seconds(5);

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
    std::uint64_t ours = UINT64_MAX, bare = UINT64_MAX;
    for (int i = 0; i < kRuns; ++i) {
        sorvanel::test_support::ScratchFolder a("bench"), b("bench");
        // Every folder the program writes lies in the scratch folder.
        const std::string root = a.path().string();
        ours = std::min(
            ours,
            idle_pss_kib({SORVANEL_BINARY},
                         {"APPDATA=" + root + "/roaming", "LOCALAPPDATA=" + root + "/local",
                          "XDG_DATA_HOME=" + root + "/data", "XDG_CACHE_HOME=" + root + "/cache",
                          "XDG_CONFIG_HOME=" + root + "/config"}));
        bare =
            std::min(bare, idle_pss_kib({SORVANEL_BARE_WINDOW, b.path().string(), "--stay"}, {}));
    }
    if (ours == 0 || bare == 0) {
        std::puts("failed: no memory figure");
        return 1;
    }
    std::printf(
        "idle PSS after 5 s (UI + web + network processes): Sorvanel %.1f MiB, bare "
        "window %.1f MiB\n",
        static_cast<double>(ours) / 1024, static_cast<double>(bare) / 1024);
    std::printf("ratio sorvanel/bare-window: %.2f (goal: at most 1.10)\n",
                static_cast<double>(ours) / static_cast<double>(bare));
    return 0;
}
