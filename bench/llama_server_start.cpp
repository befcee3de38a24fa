// Time from starting llama-server with the tiny test model to its first
// /health answer with status 200: the floor under every model load, and the
// figure the runtime's own load benchmarks are compared with. The reference
// beside it is the same program answering --version, which costs the process
// start and the loading of its libraries and nothing else.

#include "child.hpp"
#include "serving.hpp"

#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr int kRuns = 5;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds to the first 200 from /health, polled every 10 ms.
double ms_to_serving(const std::string& server) {
    const std::uint16_t port = sorvanel::platform::free_loopback_port();
    const auto start = Clock::now();
    sorvanel::bench::BenchChild child({server, "--model",
                                       sorvanel::test_support::tiny_model().string(), "--host",
                                       "127.0.0.1", "--port", std::to_string(port), "--ctx-size",
                                       "256", "--threads", "2", "--parallel", "1", "--no-webui"});
    return sorvanel::bench::ms_until_serving(port, start);
}

}  // namespace

int main() {
    const std::string server = sorvanel::test_support::llama_server().string();
    double serving = 1e300, version = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        serving = std::min(serving, ms_to_serving(server));
        const auto start = Clock::now();
        sorvanel::bench::BenchChild child({server, "--version"});
        if (child.wait()) version = std::min(version, ms_since(start));
    }
    if (serving > 1e299 || version > 1e299) {
        std::puts("failed: llama-server did not serve");
        return 1;
    }
    std::printf(
        "llama-server start to first /health 200 (tiny model): %.1f ms; --version: %.1f ms\n",
        serving, version);
    std::printf("ratio serving/version: %.2f\n", serving / version);
    return 0;
}
