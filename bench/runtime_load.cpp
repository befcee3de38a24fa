// Time for the runtime to load the tiny test model until it serves (header
// read, plan, server start, readiness wait, /props), against the real
// server's own time from its start to its first /health 200 with exactly the
// arguments the runtime gave it. The goal is a ratio within 1.05: the
// runtime adds little beyond the server's own start.

#include "child.hpp"
#include "serving.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace rt = sorvanel::llama::runtime;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 10;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The arguments a running process was started with.
std::vector<std::string> command_line(std::uint32_t pid) {
    const auto text =
        sorvanel::platform::try_read_file("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
    std::vector<std::string> args;
    if (!text) return args;
    std::string word;
    for (const char c : *text) {
        if (c == '\0') {
            args.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return args;
}

// Milliseconds to the first 200 from /health, polled every 10 ms, for the
// server started with `argv` on a fresh port.
double ms_to_serving(std::vector<std::string> argv) {
    const std::uint16_t port = sorvanel::platform::free_loopback_port();
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--port") argv[i + 1] = std::to_string(port);
    const auto start = Clock::now();
    sorvanel::bench::BenchChild child(argv);
    return sorvanel::bench::ms_until_serving(port, start);
}

int run() {
    using namespace sorvanel;
    test_support::ScratchFolder scratch("bench-load");
    const auto models_folder = scratch.path() / "models";
    std::filesystem::create_directories(models_folder);
    const auto model = models::store::model_path_for_id(models_folder, "tiny");
    std::filesystem::copy_file(test_support::tiny_model(), model);
    models::ModelDescriptor descriptor;
    descriptor.id = "tiny";
    descriptor.name = "tiny";
    descriptor.source = models::ModelSource::Imported;
    models::store::write_sidecar(model, descriptor, models::VerifyOutcome::no_trusted_checksum(""));

    rt::Runtime runtime(rt::RuntimeParts{
        std::make_shared<const models::store::ModelStore>(models_folder), core::test_machine(16),
        llama::binary::BackendInfo{test_support::llama_server().string(), "llama.cpp"},
        std::nullopt});
    // Taken in turns, so both see the same load of the machine.
    std::vector<std::string> server_args;
    double load = 1e300, serving = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        try {
            const auto start = Clock::now();
            const auto loaded = rt::load(runtime, "tiny", rt::AcceptRisk::No);
            load = std::min(load, ms_since(start));
            server_args = command_line(loaded.pid);
            rt::unload(runtime);
        } catch (const core::CoreError& e) {
            std::printf("failed: %s\n", e.display().c_str());
            return 1;
        }
        serving = std::min(serving, ms_to_serving(server_args));
    }
    if (server_args.empty() || serving > 1e299) {
        std::puts("failed: llama-server did not serve");
        return 1;
    }
    std::printf(
        "runtime load to ready (tiny model): %.1f ms; llama-server start to first "
        "/health 200 with the same arguments: %.1f ms\n",
        load, serving);
    std::printf("ratio load/serving: %.2f (goal: at most 1.05)\n", load / serving);
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
}
