// A whole plug-in run against the desktop host services and a model on the
// fake inference server: the session's deadline reaches the model's answer.

#include "command_harness.hpp"
#include "services/plugin_host_services.hpp"

#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/plugin_host/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace sorvanel::desktop {
namespace {

TEST(PluginRun, AModelStillAnsweringAtTheSessionDeadlineEndsTheRun) {
    testing::CommandHarness harness([](commands::CommandRegistry&) {});
    // The answer pauses for 20 s after its first piece; the session has 1.5 s.
    auto& runtime = harness.use_server({{"stall_after_pieces", 1}, {"stall_ms", 20'000}});
    llama::runtime::load(runtime, "tiny", llama::runtime::AcceptRisk::No);

    plugin_host::PluginRunner runner;
    runner.limits.wall_clock = std::chrono::milliseconds(1500);
    runner.services =
        host::new_host_services(nullptr, harness.app_state().storage, harness.app_state().runtime);

    const auto folder = harness.scratch() / "plugin";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(
        std::filesystem::path(SORVANEL_TEST_PLUGINS_DIR) / "capability_runs.wasm",
        folder / "plugin.wasm");
    plugins::InstalledPlugin plugin;
    plugin.manifest.id = "demo";
    plugin.manifest.entrypoint = "plugin.wasm";
    plugin.manifest.capabilities = {{"ask_model", "Ask", std::nullopt, std::nullopt}};
    plugin.granted.granted = {plugins::Permission::AiInference};
    plugin.enabled = true;
    plugin.compatible = true;
    plugin.path = folder;

    try {
        plugin_host::run_capability(runner, plugin, {"ask_model", "", std::nullopt, nullptr});
        FAIL() << "the run ended normally";
    } catch (const core::CoreError& e) {
        EXPECT_EQ(e.display(),
                  "runtime error: plugin demo could not run: runtime error: the plugin's time "
                  "limit passed while the model was still answering");
    }
}

}  // namespace
}  // namespace sorvanel::desktop
