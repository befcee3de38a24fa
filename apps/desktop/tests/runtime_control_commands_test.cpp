// Starting, switching, restarting and stopping models through the bridge,
// and re-checking the server executable, with the fake inference server.

#include "commands/runtime_control_commands.hpp"

#include "command_harness.hpp"
#include "paths_log_fixtures.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace sorvanel::desktop {
namespace {

namespace fs = std::filesystem;
namespace rt = llama::runtime;
using namespace std::chrono_literals;
using core::json::Json;
using paths_log_test::ScopedEnv;

// Each test gets its own harness, model store and lock-record folder. A test calls `use_fake`
// first, which swaps the harness's runtime for one built around the fake server, and only then
// sends commands.
class RuntimeControl : public ::testing::Test {
protected:
    // The lock-record folder is process-wide state, so it is pointed into the scratch folder
    // before a test can start a server. The two installed models give the switch test something to
    // switch between.
    void SetUp() override {
        llama::ownership::lock_records().state().folder =
            (m_harness.scratch() / "backends").string();
        fs::create_directories(models());
        install("tiny");
        install("other");
    }
    // The runtime is dropped while the scratch lock folder is still set. The harness outlives this
    // method, so without the reset its runtime would be destroyed only after the override had
    // gone.
    void TearDown() override {
        m_harness.app_state().runtime.reset();
        llama::ownership::lock_records().state().folder.reset();
    }

    fs::path models() { return m_harness.app_state().layout.models; }

    void install(const std::string& id) { testing::install_tiny_model(models(), id); }

    // The fake placed in the scratch folder; the runtime knows it unless
    // `known` is false.
    fs::path use_fake(const Json& scenario = {}, bool known = true) {
        // The fake is placed on disk even when `known` is false; only the runtime is kept from
        // knowing it. That lets a test announce the same executable later by another route.
        auto program =
            test_support::place_fake_llama_server(m_harness.scratch() / "server", scenario);
        std::optional<llama::binary::BackendInfo> backend;
        if (known) backend = llama::binary::BackendInfo{program.string(), "llama.cpp b0"};
        // This replaces the runtime instead of changing it, so a reference taken from `runtime()`
        // before a call to `use_fake` must not be used after it. The new runtime reads the same
        // models folder as the installs above.
        m_harness.app_state().runtime = std::make_shared<rt::Runtime>(
            rt::RuntimeParts{std::make_shared<const models::store::ModelStore>(models()),
                             core::test_machine(16), backend, std::nullopt});
        return program;
    }

    rt::Runtime& runtime() { return *m_harness.app_state().runtime; }
    // Reads the selected model from storage on each call, so the tests see what a command saved
    // and not what the runtime holds in memory.
    std::optional<std::string> stored_choice() {
        return storage::load_settings(m_harness.store()).selected_model_id;
    }

    testing::CommandHarness m_harness{[](commands::CommandRegistry& registry) {
        commands::register_runtime_control_commands(registry);
    }};
};

// The steps build on each other: the switch needs "tiny" running, the restart needs "other"
// running, and the last restart needs the runtime to be stopped.
TEST_F(RuntimeControl, StartSwitchRestartAndStopAnswerTheRuntimesRecords) {
    use_fake();
    const Json started = m_harness.ok("start_runtime", {{"modelId", "tiny"}});
    EXPECT_EQ(started["model_id"], "tiny");
    EXPECT_EQ(started["backend"], "llama.cpp b0");
    EXPECT_EQ(stored_choice(), "tiny");

    const Json switched =
        m_harness.ok("switch_model", {{"modelId", "other"}, {"interruptGeneration", false}});
    EXPECT_EQ(switched["model_id"], "other");
    // A different process id shows that the switch started a new server process; the restart below
    // is checked the same way, although its model stays the same.
    EXPECT_NE(switched["pid"], started["pid"]);
    EXPECT_EQ(stored_choice(), "other");

    const Json restarted = m_harness.ok("restart_runtime");
    EXPECT_EQ(restarted["model_id"], "other");
    EXPECT_NE(restarted["pid"], switched["pid"]);
    EXPECT_EQ(stored_choice(), "other");

    EXPECT_EQ(m_harness.ok("stop_runtime"), (Json{{"state", "idle"}}));
    EXPECT_EQ(stored_choice(), "other");  // stopping keeps the stored choice
    // The stored choice is still "other" here, yet the restart is refused: it goes by the model
    // that is loaded, not by the one in the settings.
    EXPECT_EQ(m_harness.error("restart_runtime", Json::object()),
              (Json{{"code", "runtime"},
                    {"message", "runtime error: there is no model loaded to restart"}}));
}

TEST_F(RuntimeControl, AFailedStartLeavesTheSettingsAndArgumentsAreChecked) {
    use_fake();
    const Json error = m_harness.error("start_runtime", {{"modelId", "missing"}});
    EXPECT_EQ(error["code"], "not_found");
    // The choice is stored only for a start that works, so the refused id "missing" leaves the
    // fresh settings without a model.
    EXPECT_EQ(stored_choice(), std::nullopt);

    // A required key that is absent and one that is null give different messages, so both are
    // pinned. The whole text is compared because it is what the caller of the bridge receives.
    EXPECT_EQ(m_harness.call("switch_model", {{"modelId", "tiny"}}).value,
              "invalid args `interruptGeneration` for command `switch_model`: command "
              "switch_model missing required key interruptGeneration");
    EXPECT_EQ(
        m_harness.call("switch_model", {{"modelId", "tiny"}, {"interruptGeneration", nullptr}})
            .value,
        "invalid args `interruptGeneration` for command `switch_model`: invalid type: null, "
        "expected a boolean");
    // acceptRisk null counts as absent.
    EXPECT_TRUE(m_harness.call("start_runtime", {{"modelId", "tiny"}, {"acceptRisk", nullptr}}).ok);
    // Text is not converted to a boolean, not even for an optional argument.
    EXPECT_EQ(m_harness.call("recheck_runtime", {{"retry", "yes"}}).value,
              "invalid args `retry` for command `recheck_runtime`: invalid type: string \"yes\", "
              "expected a boolean");
}

// With no known backend, stopping reports why there is nothing to run instead of claiming "idle",
// which is the answer when a backend is known.
TEST_F(RuntimeControl, StopWithoutAServerAnswersNotConfigured) {
    use_fake({}, false);
    EXPECT_EQ(m_harness.ok("stop_runtime"),
              (Json{{"state", "not_configured"}, {"reason", "runtime.backend_missing"}}));
}

TEST_F(RuntimeControl, RecheckJudgesTheKnownExecutableWithoutReplacingIt) {
    // `change` runs after the runtime has been built with the executable, so each case describes a
    // file that was altered behind the runtime's back.
    struct Case {
        const char* name;
        Json scenario;
        std::function<void(const fs::path&)> change;
        Json expected;  // "path" is filled in
    };
    // Exit codes are reported as eight hexadecimal digits, so 255 becomes 0x000000FF. A server
    // that runs but prints nothing on either stream still counts as ready, with a placeholder
    // version. A path that is gone or is a folder is "missing", while a file that exists but
    // cannot be executed is "blocked".
    const std::vector<Case> cases{
        {"runs", {}, [](const fs::path&) {}, {{"state", "ready"}, {"version", "llama.cpp b0"}}},
        {"silent",
         {{"version_stderr", ""}, {"version_stdout", ""}},
         [](const fs::path&) {},
         {{"state", "ready"}, {"version", "unknown version"}}},
        {"fails",
         {{"version_exit", 1}},
         [](const fs::path&) {},
         {{"state", "broken"}, {"detail", "exit status 0x00000001"}}},
        {"fails high",
         {{"version_exit", 255}},
         [](const fs::path&) {},
         {{"state", "broken"}, {"detail", "exit status 0x000000FF"}}},
        {"removed", {}, [](const fs::path& p) { fs::remove(p); }, {{"state", "missing"}}},
        {"a folder",
         {},
         [](const fs::path& p) {
             // The file has to go first, because a folder cannot be created under a name that a
             // file still holds.
             fs::remove(p);
             fs::create_directory(p);
         },
         {{"state", "missing"}}},
        {"not runnable",
         {},
         [](const fs::path& p) {
             // Only reading and writing by the owner remain, so the file is found but the system
             // refuses to execute it.
             fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
         },
         {{"state", "blocked"}, {"detail", "Permission denied (os error 13)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = use_fake(c.scenario);
        c.change(program);
        // The path is known only once the fake has been placed, so the expected answer is put
        // together here: state and path for every case, then whatever else the case lists, such as
        // "version" or "detail".
        Json expected = {{"state", c.expected["state"]}, {"path", program.string()}};
        for (const auto& [key, value] : c.expected.items())
            if (key != "state") expected[key] = value;
        EXPECT_EQ(m_harness.ok("recheck_runtime", {{"retry", false}}), expected);
        // In the "silent" case the answer says "unknown version" while the runtime keeps
        // "llama.cpp b0", which shows that the check only reports.
        EXPECT_EQ(runtime().backend()->version, "llama.cpp b0");  // never replaced
        // Clears the path for the next case. Without it, the folder made by "a folder" would still
        // be lying where "not runnable" places its executable.
        fs::remove_all(m_harness.scratch() / "server");
    }
}

TEST_F(RuntimeControl, RecheckFindsALaterInstalledServerAndReloadsTheDormantModel) {
    const auto program = use_fake({}, false);
    rt::set_dormant(runtime(), "tiny");
    // A missing backend outranks a dormant model in the reported status, so "tiny" does not show
    // until a server has been found.
    EXPECT_TRUE(std::holds_alternative<rt::status::NotConfigured>(runtime().read_status()));
    // The variable is set after the runtime was built, so only the recheck itself can have
    // discovered the executable.
    ScopedEnv env{{"SORVANEL_LLAMA_SERVER", program.string()}};
    const Json found = m_harness.ok("recheck_runtime", {{"retry", true}});
    EXPECT_EQ(found,
              (Json{{"state", "ready"}, {"path", program.string()}, {"version", "llama.cpp b0"}}));
    EXPECT_TRUE(runtime().backend().has_value());
    EXPECT_TRUE(runtime().clone_capabilities().has_value());
    // The load may still be going on when the command answers, so the status is polled every 20
    // ms. The 20-second limit turns a load that hangs into a failed check below instead of an
    // endless loop.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::holds_alternative<rt::status::Ready>(runtime().read_status()) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::holds_alternative<rt::status::Ready>(runtime().read_status()));
}

TEST_F(RuntimeControl, RecheckWithoutRetryNeverLoads) {
    use_fake();
    rt::set_dormant(runtime(), "tiny");
    EXPECT_EQ(m_harness.ok("recheck_runtime", {{"retry", false}})["state"], "ready");
    // A load wrongly started in the background would need a moment to show in the status. The
    // pause gives it 100 ms before the model is required to be still dormant.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(std::holds_alternative<rt::status::Dormant>(runtime().read_status()));
}

// Quotes and backslashes inside a value are each escaped with a backslash, so the value `no\` is
// written as `no\\` between its quotes.
TEST(BackendStatusForm, DebugFormQuotesAndEscapes) {
    EXPECT_EQ(commands::debug_form(commands::backend_status::Blocked{"/a \"b\"", "no\\"}),
              R"(Blocked { path: "/a \"b\"", detail: "no\\" })");
    EXPECT_EQ(commands::debug_form(commands::backend_status::NotFound{"x"}),
              R"(NotFound { detail: "x" })");
}

}  // namespace
}  // namespace sorvanel::desktop
