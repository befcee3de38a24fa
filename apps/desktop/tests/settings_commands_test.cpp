/*
 * Sends settings through the command bridge and compares three views of the result: the command's
 * answer, the record read back from storage and, in one test, the values the runtime took over.
 * Tests that must show what survives a command first write a record far from the defaults straight
 * to storage, bypassing the commands. The rules they pin are that a save replaces the whole record
 * except for the selected model, that numbers are brought into range, and that a refused call
 * writes nothing.
 */
#include "commands/settings_commands.hpp"

#include "command_harness.hpp"

#include "sorvanel/core/settings.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvanel::desktop {
namespace {

using core::json::Json;
using testing::CommandHarness;

class SettingsCommands : public ::testing::Test {
protected:
    // Goes past the commands to the database, so a command that answers correctly but stores
    // something else is caught.
    core::AppSettings stored() { return storage::load_settings(m_harness.store()); }

    // A record far from the defaults, so a field that is reset shows.
    core::AppSettings customised() {
        // The values must stay different from the defaults. If one matched its default, a command
        // that wrongly reset that field would go unnoticed.
        core::AppSettings s;
        s.language = core::UiLanguage::De;
        s.theme = core::Theme::Dark;
        s.selected_model_id = "kept-model";
        s.max_concurrent_downloads = 3;
        s.threads_override = 8;
        s.voice_language = "uk";
        return s;
    }

    CommandHarness m_harness{[](commands::CommandRegistry& registry) {
        commands::register_settings_commands(registry);
    }};
};

TEST_F(SettingsCommands, GetSettingsOnAFreshDatabaseAnswersTheDefaults) {
    EXPECT_EQ(m_harness.ok("get_settings"), core::to_json(core::AppSettings{}));
}

TEST_F(SettingsCommands, SaveKeepsTheStoredModelNormalisesAndDefaultsMissingKeys) {
    storage::save_settings(m_harness.store(), customised());

    // The request carries one key that must be ignored, one number that is too high and one plain
    // change. It leaves out the language, the thread count and others that the stored record had
    // customised.
    const Json answer = m_harness.ok("save_settings", {{"settings",
                                                        {{"selected_model_id", "other-model"},
                                                         {"max_concurrent_downloads", 9},
                                                         {"theme", "light"}}}});

    core::AppSettings expected;  // every key not sent takes its default, not the stored value
    expected.selected_model_id = "kept-model";
    // The 9 that was sent is brought down to the upper limit of 4 and not refused.
    expected.max_concurrent_downloads = 4;
    expected.theme = core::Theme::Light;
    EXPECT_EQ(answer, core::to_json(expected));
    EXPECT_EQ(stored(), expected);
    // Reading the settings again must give the same normalised record that the save answered with.
    EXPECT_EQ(m_harness.ok("get_settings"), answer);
}

TEST_F(SettingsCommands, SaveHandsTheStoredChoicesToTheRuntime) {
    m_harness.ok("save_settings", {{"settings",
                                    {{"performance_profile", "eco"},
                                     {"memory_policy", "advanced"},
                                     {"context_length_override", 100},
                                     {"threads_override", 8}}}});
    // What the runtime gets is the record as stored: normalised, defaults filled in.
    const auto& runtime = *m_harness.app_state().runtime;
    EXPECT_EQ(runtime.profile(), core::PerformanceProfile::Eco);
    EXPECT_EQ(runtime.memory_policy(), core::MemoryPolicy::Advanced);
    EXPECT_EQ(runtime.idle_limit(), 2u);
    // The context length of 100 is below the minimum and is raised to 256, while the 8 threads
    // pass unchanged. The runtime therefore gets the corrected number, not the one in the request.
    EXPECT_EQ(runtime.read_overrides(), (llama::runtime::Overrides{256, 8}));
}

// The selected model always comes from storage, even when storage has none: the id that was sent
// is replaced by null, so a model cannot be chosen by saving settings.
TEST_F(SettingsCommands, SaveWithoutAStoredModelClearsTheOneSent) {
    const Json answer =
        m_harness.ok("save_settings", {{"settings", {{"selected_model_id", "sneaked-in"}}}});
    EXPECT_EQ(answer["selected_model_id"], nullptr);
    EXPECT_FALSE(stored().selected_model_id.has_value());
}

TEST_F(SettingsCommands, ABadSettingsArgumentIsRefusedBeforeAnythingIsWritten) {
    storage::save_settings(m_harness.store(), customised());
    // One unknown name, one wrong type, one explicit null and one value that is no object. The
    // null matters because leaving the key out would have been accepted and given the default.
    for (const Json& settings :
         {Json{{"theme", "purple"}}, Json{{"max_concurrent_downloads", "many"}},
          Json{{"chat_thinking", nullptr}}, Json("not an object")}) {
        const auto answer = m_harness.call("save_settings", {{"settings", settings}});
        EXPECT_FALSE(answer.ok) << settings.dump();
        // This has to stop the test when it fails, since the next line reads the answer as a
        // string and would throw on another type.
        ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
        EXPECT_TRUE(answer.value.get<std::string>().starts_with(
            "invalid args `settings` for command `save_settings`"))
            << answer.value.dump();
    }
    EXPECT_FALSE(m_harness.call("save_settings").ok);
    // One comparison after all the calls is enough, because a write by any of them would have
    // changed the customised record.
    EXPECT_EQ(stored(), customised());
}

TEST_F(SettingsCommands, SetChatThinkingChangesThatFieldOnly) {
    storage::save_settings(m_harness.store(), customised());

    const Json answer = m_harness.ok("set_chat_thinking", {{"enabled", true}});

    // Starting from the whole customised record makes the comparison cover the other fields too,
    // unlike a save, which resets whatever is not sent.
    core::AppSettings expected = customised();
    expected.chat_thinking = true;
    EXPECT_EQ(answer, core::to_json(expected));
    EXPECT_EQ(stored(), expected);

    EXPECT_EQ(m_harness.ok("set_chat_thinking", {{"enabled", false}})["chat_thinking"], false);
    EXPECT_FALSE(m_harness.call("set_chat_thinking", {{"enabled", "yes"}}).ok);
    // The refused "yes" comes after the field was set to false, so a value wrongly read as true
    // would show here.
    EXPECT_FALSE(stored().chat_thinking);
}

}  // namespace
}  // namespace sorvanel::desktop
