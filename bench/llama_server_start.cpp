// Time from starting llama-server with the tiny test model to its first
// /health answer with status 200: the floor under every model load, and the
// figure the runtime's own load benchmarks are compared with. The reference
// beside it is the same program answering --version, which costs the process
// start and the loading of its libraries and nothing else; the two run in
// interleaved pairs.

#include "child.hpp"
#include "serving.hpp"
#include "timing.hpp"

#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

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
    namespace bench = sorvanel::bench;
    const std::string server = sorvanel::test_support::llama_server().string();
    std::vector<double> serving, version;
    for (int i = 0; i < bench::kPairs; ++i) {
        serving.push_back(ms_to_serving(server));
        const auto start = Clock::now();
        bench::BenchChild child({server, "--version"});
        version.push_back(child.wait() ? ms_since(start) : 1e300);
    }
    if (std::ranges::max(serving) > 1e299 || std::ranges::max(version) > 1e299) {
        std::puts("failed: llama-server did not serve");
        return 1;
    }
    bench::print_pairs("llama-server start to first /health 200 (tiny model)",
                       "llama-server --version", bench::paired_spread(serving, version),
                       bench::kPairs, "serving/version");
    return 0;
}
