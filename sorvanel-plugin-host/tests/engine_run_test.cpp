// Whole capability runs on the WebAssembly engine in the plug-in worker: a
// compiled test plug-in makes its host calls through the real kernel and the
// worker's channel, and a hostile call ends the run with the error its
// record explains.

#include "host_fixture.hpp"

#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace sorvanel::plugin_host;
using namespace sorvanel::plugin_host::testing;
using sorvanel::core::CoreError;
using sorvanel::plugins::Permission;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// GoogleTest builds a new fixture for each test, so grants, stored values and log entries do not
// carry over between tests. Within one test they do, which makes the order of the runs matter.
class EngineRunTest : public ::testing::Test {
protected:
    EngineRunTest() {
        std::filesystem::copy_file(
            std::filesystem::path(SORVANEL_TEST_PLUGINS_DIR) / "capability_runs.wasm",
            folder / "plugin.wasm");
        plugin.manifest.id = "demo";
        plugin.manifest.entrypoint = "plugin.wasm";
        // These ids are what the tests pass to run_capability, so a new test capability has to be
        // added here too.
        for (const char* id : {"read_clipboard", "log_65_times", "bad_offset", "store_and_log"})
            plugin.manifest.capabilities.push_back({id, id, std::nullopt, std::nullopt});
        plugin.enabled = true;
        plugin.compatible = true;
        plugin.path = folder.path();
        runner.services = services;
        runner.worker = SORVANEL_PLUGIN_WORKER;
    }

    // Returns the displayed error of a failed run, or "ran" if nothing was thrown, so an
    // unexpected success shows up as a plain text mismatch. Exceptions other than CoreError pass
    // through and fail the test.
    std::string failure(const std::string& capability) {
        try {
            run_capability(runner, plugin, {capability, "text", std::nullopt, nullptr});
            return "ran";
        } catch (const CoreError& e) {
            return e.display();
        }
    }

    // Declared first, so the folder is destroyed after the other members.
    sorvanel::test_support::ScratchFolder folder{"engine-run"};
    // Shared with the runner, so a test can set up usage beforehand and inspect what a run stored
    // or logged.
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    PluginRunner runner;
    sorvanel::plugins::InstalledPlugin plugin;
};

TEST_F(EngineRunTest, AGrantedRunStoresLogsAndAnswers) {
    plugin.granted.granted = {Permission::StorageLocal};
    const CapabilityRun run =
        run_capability(runner, plugin, {"store_and_log", "text", std::nullopt, nullptr});
    EXPECT_EQ(run.output, "ok");
    // Compares order as well as content: the storage call must come before the log call. Logging
    // is allowed although only StorageLocal was granted.
    EXPECT_EQ(run.host_calls,
              (std::vector{allowed("sorvanel_storage_set"), allowed("sorvanel_log")}));
    EXPECT_EQ(services->stored.at({"demo", "k"}), "v");
    ASSERT_EQ(services->logged.size(), 1u);
    EXPECT_EQ(services->logged[0].message, "x");
}

TEST_F(EngineRunTest, HostileHostCallsEndTheRunWithTheirOwnError) {
    EXPECT_EQ(failure("read_clipboard"),
              "permission denied: plugin demo called sorvanel_clipboard_read without the "
              "required permission");
    // The budget is 64 calls, so the 65th is the one refused.
    EXPECT_EQ(failure("log_65_times"),
              "permission denied: plugin demo exceeded its budget of 64 host calls at "
              "sorvanel_log");

    // The earlier runs need the grant to be absent, so it is set only now. Without it
    // store_and_log would be refused for its missing permission and not reach the storage limit.
    plugin.granted.granted = {Permission::StorageLocal};
    const std::string out_of_bounds = failure("bad_offset");
    EXPECT_THAT(out_of_bounds, StartsWith("plugin error: plugin call bad_offset failed: "));
    EXPECT_THAT(out_of_bounds, HasSubstr("no memory block starts at offset 2147483647"));

    // This is 4 * 1024 * 1024, exactly the allowed amount, so even the small value that
    // store_and_log writes no longer fits.
    services->extra_usage = 4'194'304;
    EXPECT_EQ(failure("store_and_log"),
              "runtime error: plugin demo could not run: invalid input: plugin storage is full "
              "(4194304 bytes allowed)");
    // The refused write must leave nothing behind.
    EXPECT_TRUE(services->stored.empty());
}

}  // namespace
