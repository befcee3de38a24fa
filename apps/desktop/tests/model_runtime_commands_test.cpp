// Deleting a model and planning a switch through the bridge, and the
// monitor's idle pass, with the real inference server and the tiny model.

#include "commands/model_runtime_commands.hpp"

#include "app/setup.hpp"
#include "app/state.hpp"
#include "command_harness.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/process_facts.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

namespace sorvanel::desktop {
namespace {

namespace fs = std::filesystem;
namespace rt = llama::runtime;
using namespace std::chrono_literals;
using core::json::Json;

class ModelRuntimeCommands : public ::testing::Test {
protected:
    // Builds a runtime over a scratch models folder that already holds the tiny model and its
    // sidecar. The folder for ownership records is state outside the fixture, so it is set here
    // and cleared again in TearDown.
    void SetUp() override {
        llama::ownership::lock_records().state().folder =
            (m_harness.scratch() / "backends").string();
        auto& state = m_harness.app_state();
        fs::create_directories(state.layout.models);
        // The store works out the file name from the id, so the copy lands where a lookup of
        // "tiny" will search.
        m_model = models::store::model_path_for_id(state.layout.models, "tiny");
        fs::copy_file(test_support::tiny_model(), m_model);
        models::ModelDescriptor descriptor;
        descriptor.id = "tiny";
        descriptor.name = "tiny";
        descriptor.source = models::ModelSource::Imported;
        models::store::write_sidecar(m_model, descriptor,
                                     models::VerifyOutcome::no_trusted_checksum(""));
        state.runtime = std::make_shared<rt::Runtime>(rt::RuntimeParts{
            std::make_shared<const models::store::ModelStore>(state.layout.models),
            core::test_machine(16),
            llama::binary::BackendInfo{test_support::llama_server().string(), "llama.cpp b0"},
            std::nullopt});
    }
    // Also runs when an assertion ended the test early, so a server started by the test is not
    // left behind. It has to accept a runtime with nothing loaded, as after the delete and idle
    // tests.
    void TearDown() override {
        rt::unload(runtime());
        llama::ownership::lock_records().state().folder.reset();
    }

    rt::Runtime& runtime() { return *m_harness.app_state().runtime; }

    testing::CommandHarness m_harness{[](commands::CommandRegistry& registry) {
        commands::register_model_runtime_commands(registry);
    }};
    fs::path m_model;
};

TEST_F(ModelRuntimeCommands, DeletingTheLoadedModelStopsItsServerAndForgetsIt) {
    auto& store = m_harness.store();
    core::AppSettings settings = storage::load_settings(store);
    settings.selected_model_id = "tiny";
    storage::save_settings(store, settings);
    // The process id is kept because the runtime forgets it on deletion, and the test still has to
    // check that the process has ended.
    const auto loaded = rt::load(runtime(), "tiny", rt::AcceptRisk::No);

    EXPECT_EQ(m_harness.ok("delete_model", {{"modelId", "tiny"}}), nullptr);
    EXPECT_FALSE(platform::process_alive(loaded.pid));
    EXPECT_TRUE(std::holds_alternative<rt::status::Idle>(runtime().read_status()));
    EXPECT_EQ(runtime().selected_model(), std::nullopt);
    EXPECT_FALSE(fs::exists(m_model));
    EXPECT_EQ(storage::load_settings(store).selected_model_id, std::nullopt);

    // Gone already: not found, and the settings are left as they are.
    settings.selected_model_id = "other";
    storage::save_settings(store, settings);
    // A failed delete must not clear the selection, least of all one that names another model.
    EXPECT_EQ(m_harness.error("delete_model", {{"modelId", "tiny"}}),
              Json({{"code", "not_found"}, {"message", "not found: model tiny"}}));
    EXPECT_EQ(storage::load_settings(store).selected_model_id, "other");
}

TEST_F(ModelRuntimeCommands, ASwitchPlanIsAnsweredEvenForAModelThatCannotBePlanned) {
    rt::load(runtime(), "tiny", rt::AcceptRisk::No);
    const Json plan = m_harness.ok("plan_model_switch", {{"modelId", "ghost"}});
    EXPECT_EQ(plan["from_model_id"], "tiny");
    EXPECT_EQ(plan["to_model_id"], "ghost");
    EXPECT_TRUE(plan["recoverable_bytes"].is_number_unsigned());
    EXPECT_EQ(plan["requires_unload"], true);
    // No file exists for ghost, so its need is null, not zero. A model of unknown size counts as
    // not fitting, which also adds the second note below.
    EXPECT_EQ(plan["required_bytes"], nullptr);
    EXPECT_EQ(plan["fits_after_unload"], false);
    EXPECT_EQ(plan["notes"],
              Json({"runtime.switch.will_stop_current", "runtime.switch.will_not_fit"}));
}

TEST_F(ModelRuntimeCommands, TheIdlePassUnloadsAModelLeftUnusedAndSkipsABusyOne) {
    core::log::Capture log;
    runtime().set_idle_limit(1);
    const auto loaded = rt::load(runtime(), "tiny", rt::AcceptRisk::No);
    // The pass takes the current time as an argument, so a moment 60 seconds after the last
    // activity stands in for real waiting. It is read after the load, once the model is in place.
    const auto later = runtime().last_activity() + 60s;
    {
        // Holding the lock plays the part of a running generation. The pass has to give up instead
        // of waiting for it, since this same thread would never get to release it.
        const std::lock_guard generating(runtime().generation_lock());
        state::idle_unload_pass(runtime(), later);
    }
    EXPECT_EQ(log.count(core::log::Level::Debug, "idle unload skipped"), 1u);
    EXPECT_TRUE(platform::process_alive(loaded.pid));

    // The time is the same as before and just the lock is free now, so the lock alone explains the
    // different result.
    state::idle_unload_pass(runtime(), later);
    const auto released = log.find("released the model after idling");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].fields[0].value, std::to_string(loaded.pid));
    EXPECT_FALSE(platform::process_alive(loaded.pid));
    // Idling out leaves Dormant, which still names the model, whereas deleting it leaves Idle.
    EXPECT_EQ(std::get<rt::status::Dormant>(runtime().read_status()).model_id, "tiny");
}

TEST_F(ModelRuntimeCommands, TheExitHandlerReleasesTheLoadedModel) {
    class NoEvents final : public commands::EventSink {
    public:
        void deliver(std::string_view, std::string_view) noexcept override {}
    };
    core::log::Capture log;
    commands::AppHandle app(std::make_shared<NoEvents>());
    lib::on_exit(app);  // setup never finished: nothing to do
    // The state is copied, but its runtime pointer still leads to the fixture's Runtime. A model
    // loaded through runtime() below is therefore the one the exit handler finds.
    app.manage(std::make_shared<state::AppState>(m_harness.app_state()));
    lib::on_exit(app);
    // One entry after two calls shows that the first call, made without any state, did not log
    // this message.
    EXPECT_EQ(log.count(core::log::Level::Debug, "exiting with no model loaded"), 1u);

    const auto loaded = rt::load(runtime(), "tiny", rt::AcceptRisk::No);
    lib::on_exit(app);
    const auto released = log.find("released the model on exit");
    ASSERT_EQ(released.size(), 1u);
    // The id is compared as text and has to be the first field of the event.
    EXPECT_EQ(released[0].fields[0].value, std::to_string(loaded.pid));
    EXPECT_FALSE(platform::process_alive(loaded.pid));
}

}  // namespace
}  // namespace sorvanel::desktop
