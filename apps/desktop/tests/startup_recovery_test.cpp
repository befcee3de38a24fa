// The last model chosen comes back on its own after a restart: building the
// application state leaves it dormant, and the one recovery pass loads it or
// says why it could not.

#include "command_harness.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace sorvanel::desktop::testing {
namespace {

namespace runtime = llama::runtime;
namespace log = core::log;

// `dormant` is the expected outcome; `auto_load` and `selected` are the settings that lead to it.
struct StartCase {
    const char* name;
    bool auto_load;
    std::optional<std::string> selected;
    bool dormant;
};

class StartUpState : public ::testing::TestWithParam<StartCase> {};

// The settings are written to the harness's storage first, and a second application state is then
// built from that storage and the same runtime, as a restart would do.
TEST_P(StartUpState, IsDormantOnlyWithAutoLoadAndASelectedModel) {
    const auto& c = GetParam();
    CommandHarness harness([](commands::CommandRegistry&) {});
    harness.use_server({{"load_ms", 10}});
    auto& base = harness.app_state();
    core::AppSettings settings;
    settings.auto_load_last_model = c.auto_load;
    settings.selected_model_id = c.selected;
    // This must come before the new state is built, since building it is what reads the settings
    // and decides whether the model becomes dormant.
    storage::save_settings(*base.storage, settings);

    const auto built = state::new_app_state(base.layout, base.storage, base.runtime);
    const auto status = built.runtime->read_status();
    if (c.dormant)
        EXPECT_EQ(status, runtime::RuntimeStatus(runtime::status::Dormant{*c.selected}));
    else
        EXPECT_TRUE(std::holds_alternative<runtime::status::Idle>(status));
    // When the runtime stays idle it must not carry the stored model either. With auto-load off,
    // "tiny" is in the settings but the runtime answers that no model is selected.
    EXPECT_EQ(built.runtime->selected_model(), c.dormant ? c.selected : std::nullopt);
}

// Each of the two conditions is missing once, so neither is enough alone.
INSTANTIATE_TEST_SUITE_P(Settings, StartUpState,
                         ::testing::Values(StartCase{"AutoLoadWithModel", true, "tiny", true},
                                           StartCase{"AutoLoadOff", false, "tiny", false},
                                           StartCase{"NoSelectedModel", true, std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartUpRecovery, LoadsTheDormantModelWithoutAWarning) {
    CommandHarness harness([](commands::CommandRegistry&) {});
    auto& rt = harness.use_server({{"load_ms", 10}});
    runtime::set_dormant(rt, "tiny");
    // The capture has to exist before the recovery runs, or a warning logged by it would be missed
    // and the check for none would pass for the wrong reason.
    log::Capture capture;

    // The recovery does not return until the load has ended, so the status can be read right after
    // it without polling.
    state::recover_model_at_startup(rt);

    const auto status = rt.read_status();
    ASSERT_TRUE(std::holds_alternative<runtime::status::Ready>(status))
        << runtime::to_json(status).dump();
    EXPECT_EQ(std::get<runtime::status::Ready>(status).model.model_id, "tiny");
    EXPECT_TRUE(capture.find("startup model recovery failed").empty());
}

TEST(StartUpRecovery, ARefusedLoadIsLoggedWithItsCodeAndLeavesTheRuntimeFailed) {
    CommandHarness harness([](commands::CommandRegistry&) {});
    struct Refusal {
        const char* model;
        const char* code;
    };
    // A server that dies while loading, and a selected model whose file is gone.
    auto& broken = harness.use_server({{"load_ms", 10}, {"exit_while_loading", 3}});
    // The two refusals come from different places: "tiny" is installed but its server exits during
    // the load, giving "runtime", while "deleted" has no model behind it, giving "not_found". The
    // second case needs a server that would otherwise work, so it gets its own.
    for (const Refusal& r : {Refusal{"tiny", "runtime"}, Refusal{"deleted", "not_found"}}) {
        SCOPED_TRACE(r.model);
        auto& rt = std::string(r.model) == "tiny"
                       ? broken
                       : harness.use_server({{"load_ms", 10}}, false, "second");
        runtime::set_dormant(rt, r.model);
        // A new capture for each case keeps the first case's warning out of the second, which is
        // why exactly one is expected each time.
        log::Capture capture;

        state::recover_model_at_startup(rt);

        const auto warnings = capture.find("startup model recovery failed");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::Warn);
        // The code is looked for in the formatted line, for example `code="runtime"`, so both the
        // field's name and its quoting are covered.
        EXPECT_NE(log::format_body(warnings[0]).find(std::string("code=\"") + r.code + "\""),
                  std::string::npos)
            << log::format_body(warnings[0]);
        const auto status = rt.read_status();
        ASSERT_TRUE(std::holds_alternative<runtime::status::Failed>(status))
            << runtime::to_json(status).dump();
        // The status keeps the same code as the log, so the reason can still be read after the
        // warning has passed.
        EXPECT_EQ(std::get<runtime::status::Failed>(status).code, r.code);
    }
}

TEST(StartUpRecovery, DoesNothingWhenNoModelIsDormant) {
    CommandHarness harness([](commands::CommandRegistry&) {});
    auto& rt = harness.use_server({{"load_ms", 10}});
    log::Capture capture;

    state::recover_model_at_startup(rt);

    EXPECT_TRUE(std::holds_alternative<runtime::status::Idle>(rt.read_status()));
    // An ordinary start without a dormant model must be silent at whatever level is captured, not
    // merely free of the warning.
    EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace sorvanel::desktop::testing
