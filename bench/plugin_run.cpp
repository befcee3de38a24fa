// What running a plug-in costs beyond the interpreter itself. First, the
// time-out checks the engine adds to every loop and function: the same
// compute loop (5 million turns, no imports) runs in wabt's own
// `wasm-interp` and on the engine, which checks the clock as it goes.
// Second, a whole trivial capability run, worker process included, against
// the same module built and called in this process. Both in interleaved
// pairs.

#include "timing.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/plugin_host/engine.hpp"
#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace engine = sorvanel::plugin_host::engine;
namespace plugin_host = sorvanel::plugin_host;
namespace bench = sorvanel::bench;
// A trivial run takes milliseconds: more pairs than the fewest cost little.
constexpr int kTrivialPairs = 11;

// For example, "compute_loop" becomes compute_loop.wasm below the test plug-ins folder. A file
// that cannot be opened raises no error here: the result is then an empty string.
std::string read_plugin(const std::string& name) {
    const std::string path = std::string(SORVANEL_TEST_PLUGINS_DIR) + "/" + name + ".wasm";
    std::ifstream file(path, std::ios::binary);
    // The stream-buffer iterators take each byte as it is; formatted reading would skip bytes that
    // look like white space and spoil the module.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A run of the echo plug-in makes no host call; these are never reached.
class NoServices final : public plugin_host::PluginHostServices {
public:
    sorvanel::core::chat::InferAnswer infer(const std::string&,
                                            const sorvanel::core::chat::InferRequest&) override {
        return {};
    }
    sorvanel::core::chat::InferAnswer infer_before_deadline(
        const std::string&, const sorvanel::core::chat::InferRequest&,
        plugin_host::Deadline) override {
        return {};
    }
    std::optional<std::uint64_t> storage_usage(const std::string&) override { return 0; }
    std::optional<std::string> storage_get(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void storage_set(const std::string&, const std::string&, const std::string&) override {}
    std::string clipboard_read(const std::string&) override { return {}; }
    void clipboard_write(const std::string&, const std::string&) override {}
    void log(const std::string&, plugin_host::PluginLogLevel,
             const std::string&) noexcept override {}
};

// Gives 0 once the figures are printed and 1 on failure, which main uses as the exit code. The
// module is built once, before the pairs, so the engine's side times only the call, while the
// other side starts a new process and loads the file on each turn.
int compute_loop() {
    const std::string module = read_plugin("compute_loop");
    engine::BuildResult built = engine::build(module, engine::Limits{}, {});
    if (!built.instance) {
        std::printf("the compute loop does not build: %s\n", built.error.c_str());
        return 1;
    }
    engine::CallResult result;
    const std::string wasm_path = std::string(SORVANEL_TEST_PLUGINS_DIR) + "/compute_loop.wasm";
    // The quotes keep a path with spaces as one shell word, and the redirection keeps the tool's
    // results out of this report. Its error output still shows.
    const std::string command = "wasm-interp --run-all-exports '" + wasm_path + "' >/dev/null";
    int status = 0;
    // Both lambdas overwrite an outer variable on each turn, so the checks below see the outcome
    // of the last turn.
    const auto pairs = bench::interleaved_pairs(
        bench::kPairs, [&] { result = built.instance->call("compute", ""); },
        [&] { status = std::system(command.c_str()); });
    if (!result.ok) {
        std::printf("the compute loop failed: %s\n", result.error.c_str());
        return 1;
    }
    // Not zero when the shell could not be started, did not find the tool, or the tool itself
    // ended with an error.
    if (status != 0) {
        std::printf("wasm-interp did not run the compute loop\n");
        return 1;
    }
    // The goal is only printed beside the ratio; missing it does not change the exit code.
    bench::print_pairs("compute loop on the engine",
                       "compute loop in wasm-interp (its start included)", pairs, bench::kPairs,
                       "compute-loop engine/wasm-interp", "at most 1.25");
    return 0;
}

// Both sides use the same module bytes: the worker's side gets them as a file in the scratch
// folder, the in-process side from memory.
int trivial_run() {
    const std::string module = read_plugin("reply_echo");
    sorvanel::test_support::ScratchFolder folder("bench-plugin-run");
    folder.write("plugin.wasm", module);
    sorvanel::plugins::InstalledPlugin plugin;
    plugin.manifest.id = "bench.echo";
    plugin.manifest.entrypoint = "plugin.wasm";
    // The id "echo" is also the capability named in the call below and the function called in
    // process; the three must stay the same.
    plugin.manifest.capabilities.push_back({"echo", "Echo", std::nullopt, std::nullopt});
    plugin.enabled = true;
    plugin.compatible = true;
    plugin.path = folder.path();
    plugin_host::PluginRunner runner;
    runner.services = std::make_shared<NoServices>();
    runner.worker = SORVANEL_PLUGIN_WORKER;

    const plugin_host::CapabilityCall call{"echo", "hello", std::nullopt, nullptr};
    std::string output;
    // Made once, ahead of the pairs, so the in-process side is not charged for turning the call
    // into JSON.
    const std::string input = plugin_host::call_input_json(call);
    engine::CallResult result;
    const auto pairs = bench::interleaved_pairs(
        kTrivialPairs, [&] { output = plugin_host::run_capability(runner, plugin, call).output; },
        [&] {
            // Built again on every turn, unlike in the compute loop, so this side's time covers
            // building the module as well as calling it.
            engine::BuildResult built = engine::build(module, engine::Limits{}, {});
            result = built.instance->call("echo", input);
        });
    // The input "hello" must come back as "echo: hello"; otherwise the time of a run that did not
    // do its work would be reported.
    if (output != "echo: hello") {
        std::printf("the trivial run answered %s\n", output.c_str());
        return 1;
    }
    bench::print_spread("trivial run in a worker", pairs.ours);
    bench::print_spread("trivial run in process", pairs.theirs);
    // The fixed text takes 50 characters, which leaves 45 for the figure and one for the ending
    // zero; snprintf would cut off anything longer.
    char goal[96];
    std::snprintf(goal, sizeof goal, "a whole run in a worker at most 30 ms; it took %.1f ms",
                  pairs.ours.median);
    // The goal text judges the worker's median time in milliseconds, not the ratio it is printed
    // with.
    bench::print_ratio("trivial-run worker/in-process", pairs.ratio, kTrivialPairs, goal);
    return 0;
}

}  // namespace

int main() {
    try {
        // A failed compute loop ends the program with its code, and the trivial run is then not
        // started.
        if (const int failed = compute_loop()) return failed;
        return trivial_run();
    } catch (const std::exception& e) {
        std::printf("the benchmark failed: %s\n", e.what());
        return 1;
    }
}
