/*
 * Calls the app commands by name through a test bridge and checks the exact JSON answers, error
 * texts and log lines. A test first sets process-wide values in app_info (the recorded arguments,
 * the resource folder) or changes the harness's app state, then runs a command that reads them at
 * call time. Those process-wide values outlive a harness, so the fixture clears them after each
 * test. Log checks need a Capture alive before the command runs. The choice of the first section
 * is also tested alone, as a plain function over an argument list.
 */
#include "commands/app_commands.hpp"

#include "app/app_info.hpp"
#include "command_harness.hpp"
#include "damaged_database.hpp"
#include "services/update.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/storage/search.hpp"
#include "sorvanel/storage/storage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::desktop {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using testing::CommandHarness;

// One row of the table below. The name becomes part of the test's name, so gtest needs it unique
// and made of letters, digits or underscores only.
struct SectionCase {
    const char* name;
    std::vector<std::string> arguments;
    // The expected section, or nullopt for none. The view points at string literals, which live as
    // long as the program, so a copied row stays valid.
    std::optional<std::string_view> section;
};
// gtest finds this overload by argument-dependent lookup and prints the row's name on a failure
// instead of the struct's raw bytes.
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

class InitialSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(InitialSection, ComesFromTheWordAfterTheFirstOpen) {
    EXPECT_EQ(app_info::initial_section(GetParam().arguments), GetParam().section);
}

// The word after the first --open is lower-cased and must then match a section whole: Models gives
// models, chats gives nothing. The search does not go on after a bad word, so `--open x --open
// about` gives nullopt and not about.
INSTANTIATE_TEST_SUITE_P(
    Arguments, InitialSection,
    ::testing::Values(
        SectionCase{"NoOpen", {"sorvanel"}, std::nullopt},
        SectionCase{"CapitalisedWord", {"sorvanel", "--open", "Models"}, "models"},
        SectionCase{"UpperCaseWord", {"sorvanel", "--open", "ABOUT"}, "about"},
        SectionCase{"AgentIsNotASection", {"sorvanel", "--open", "agent"}, std::nullopt},
        SectionCase{"NearMiss", {"sorvanel", "--open", "chats"}, std::nullopt},
        SectionCase{"OpenIsLast", {"sorvanel", "--open"}, std::nullopt},
        SectionCase{"OnlyTheFirstOpenCounts",
                    {"sorvanel", "--open", "plugins", "--open", "about"},
                    "plugins"},
        SectionCase{"FirstOpenWithBadWordHidesALaterOne",
                    {"sorvanel", "--open", "x", "--open", "about"},
                    std::nullopt},
        SectionCase{"EqualsFormDoesNotCount", {"sorvanel", "--open=models"}, std::nullopt},
        SectionCase{"OptionIsCaseSensitive", {"sorvanel", "--OPEN", "models"}, std::nullopt},
        SectionCase{
            "InvalidUtf8MatchesNothing", {"sorvanel", "--open", "models\xff"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class AppCommands : public ::testing::Test {
protected:
    // Without this reset the next test in the same process would inherit the arguments or the
    // folder. AppInfoReadsTheArgumentsAfresh, for one, expects no section before it records any
    // arguments.
    void TearDown() override {
        app_info::record_arguments({});
        app_info::set_resource_folder_for_tests(std::nullopt);
    }

    // Replaces the whole notices file with exactly these bytes. The stream is a temporary that
    // closes at the end of the statement, so the file is complete before a command reads it. The
    // command looks here only after the resource folder is set to the scratch folder.
    void write_notices(const std::string& bytes) {
        std::ofstream(m_harness.scratch() / "THIRD_PARTY_NOTICES.txt", std::ios::binary) << bytes;
    }

    CommandHarness m_harness{
        [](commands::CommandRegistry& registry) { commands::register_app_commands(registry); }};
};

TEST_F(AppCommands, AppInfoAnswersItsKeysInOrder) {
    app_info::record_arguments({"sorvanel", "--open", "Models"});
    // A reference into the live app state, so the change on the next line is what the command
    // sees.
    auto& layout = m_harness.app_state().layout;
    layout.models = m_harness.scratch() / "chosen models";

    const Json info = m_harness.ok("app_info");

    // The comparison is by order as well as by name. The list is not alphabetical, so it also
    // depends on Json keeping its keys in the order they were added.
    std::vector<std::string> keys;
    for (const auto& item : info.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "name", "version", "host_api_version", "schema_version", "data_dir", "models_dir",
                  "plugins_dir", "target_os", "target_arch", "author", "vendor", "homepage",
                  "update_feed", "initial_section", "models_dir_problem", "database_problem"}));
    EXPECT_EQ(info["name"], "Sorvanel");
    // The version and the schema number are written out here, so a new release or a new migration
    // has to change them; the console tests repeat the version text.
    EXPECT_EQ(info["version"], "1.1.0-beta.5");
    EXPECT_EQ(info["host_api_version"], "0.2.0");
    EXPECT_EQ(info["schema_version"], 4);
    EXPECT_EQ(info["data_dir"], layout.root.string());
    EXPECT_EQ(info["models_dir"], (m_harness.scratch() / "chosen models").string());
    EXPECT_EQ(info["plugins_dir"], layout.plugins.string());
    EXPECT_EQ(info["target_os"], "linux");
    EXPECT_EQ(info["target_arch"], "x86_64");
    for (const char* key : {"author", "vendor"}) EXPECT_FALSE(info[key].get<std::string>().empty());
    // A build has a web address only when its packager gave one; the page
    // shows none for an empty one.
    EXPECT_TRUE(info["homepage"].is_string());
    EXPECT_EQ(info["initial_section"], "models");
    // This test never makes the chosen folder, yet that alone is no problem; one that cannot be
    // made is, as a later test shows.
    EXPECT_EQ(info["models_dir_problem"], nullptr);
    EXPECT_EQ(info["database_problem"], nullptr);
}

TEST_F(AppCommands, AppInfoSaysWhetherTheBuildHasAnUpdateFeedAndTheCheckAgrees) {
    // About offers the check only when there is a feed to ask; a build
    // without one answers the check with the plain state, never a look-up.
    const Json info = m_harness.ok("app_info");
    // An assertion that stops the test, because get<bool>() throws on a value of another type.
    ASSERT_TRUE(info["update_feed"].is_boolean());
    EXPECT_EQ(info["update_feed"].get<bool>(), !update::build_feed().manifest_url.empty());
    // A build with a feed leaves here, before the command that would start a real check.
    if (info["update_feed"].get<bool>()) GTEST_SKIP() << "this build names a real feed";
    const Json error = m_harness.error("check_for_update", Json::object());
    EXPECT_EQ(error["code"], "unsupported");
    EXPECT_EQ(error["message"], "unsupported: " + std::string(update::kNoFeed));
}

TEST_F(AppCommands, AppInfoNamesAModelsFolderThatCannotBeMade) {
    // A plain file in the parent's place makes creating the folder fail with ENOTDIR, 20 on Linux.
    // Unlike a permission failure, this happens for every user, root included.
    std::ofstream(m_harness.scratch() / "occupied") << "a file where the folder should be";
    const fs::path chosen = m_harness.scratch() / "occupied" / "models";
    m_harness.app_state().layout.models = chosen;

    EXPECT_EQ(
        m_harness.ok("app_info")["models_dir_problem"],
        "the models folder " + chosen.string() + " is unavailable: Not a directory (os error 20)");
}

TEST_F(AppCommands, AppInfoSaysDamageOnceStorageHasMetIt) {
    const fs::path file = m_harness.scratch() / "damaged.db";
    testing::write_damaged_database(file);

    // Opened without the start-up check, the damage is unknown until a read
    // meets it; from then on app_info carries the backend's own words.
    m_harness.app_state().storage = storage::open(file, std::chrono::milliseconds{0});
    EXPECT_EQ(m_harness.ok("app_info")["database_problem"], nullptr);
    EXPECT_THROW(storage::search_conversations(*m_harness.app_state().storage, "hello", 10),
                 core::CoreError);

    const Json problem = m_harness.ok("app_info")["database_problem"];
    ASSERT_TRUE(problem.is_string());
    const std::string text = problem.get<std::string>();
    // Searching backwards from position 0 can match only at the very start, so the result is 0 for
    // a prefix and npos for anything else.
    EXPECT_EQ(text.rfind("the database " + file.string() + " is damaged", 0), 0u) << text;
    EXPECT_NE(text.find("move the file aside"), std::string::npos) << text;
    // SQLite keeps recent writes in these two side files. Moving only the main file would leave
    // them to meet a new database of the same name, so the advice has to name them too.
    EXPECT_NE(text.find(file.string() + "-wal and " + file.string() + "-shm"), std::string::npos)
        << text;
}

TEST_F(AppCommands, AppInfoReadsTheArgumentsAfreshAndShowsBadPathBytesAsReplacements) {
    // The byte 0xff never occurs in UTF-8, so the path cannot go into a JSON string as it is. The
    // one bad byte comes back as the three bytes EF BF BD, the encoding of U+FFFD.
    m_harness.app_state().layout.root = "/tmp/data\xff";
    EXPECT_EQ(m_harness.ok("app_info")["initial_section"], nullptr);
    // Recorded between two calls on one harness, so the second answer shows that the section is
    // not remembered from the first.
    app_info::record_arguments({"sorvanel", "--open", "settings"});
    const Json info = m_harness.ok("app_info");
    EXPECT_EQ(info["initial_section"], "settings");
    EXPECT_EQ(info["data_dir"], "/tmp/data\xEF\xBF\xBD");
}

TEST_F(AppCommands, ThirdPartyNoticesShipBesideTheProgram) {
    // The build copies the file beside its executables, this test's included.
    const Json text = m_harness.ok("third_party_notices");
    ASSERT_TRUE(text.is_string());
    EXPECT_NE(text.get<std::string>().find("libcurl"), std::string::npos);
    EXPECT_NE(text.get<std::string>().find("SQLite"), std::string::npos);
}

TEST_F(AppCommands, MissingNoticesAnswerNotFoundAndLogOneWarning) {
    // Nothing has written a notices file into this scratch folder, so the look-up must miss.
    app_info::set_resource_folder_for_tests(m_harness.scratch());
    core::log::Capture capture;

    const Json error = m_harness.error("third_party_notices", Json::object());

    const std::string path = (m_harness.scratch() / "THIRD_PARTY_NOTICES.txt").string();
    EXPECT_EQ(error["code"], "not_found");
    EXPECT_EQ(error["message"],
              "not found: the third-party notices are not in this installation: " + path);
    const auto warnings = capture.find("could not show the third-party notices");
    // Stops the test on an empty result, since the lines below index the first warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
    EXPECT_EQ(warnings[0].target, commands::kNoticesLogTarget);
    ASSERT_EQ(warnings[0].fields.size(), 1u);
    EXPECT_EQ(warnings[0].fields[0].name, "error");
    EXPECT_EQ(warnings[0].fields[0].value, error["message"].get<std::string>());
}

TEST_F(AppCommands, NoticesAreReadWholeAndMustBeUtf8) {
    app_info::set_resource_folder_for_tests(m_harness.scratch());
    const std::string path = (m_harness.scratch() / "THIRD_PARTY_NOTICES.txt").string();

    // 40,014 bytes: 8 for the heading, 40,000 of filler, a newline, then 5 with a two-byte
    // character. The tail shows that nothing after the long line is lost.
    const std::string text = "Notices\n" + std::string(40'000, 'x') + "\n\xC3\xA9nd\n";
    write_notices(text);
    EXPECT_EQ(m_harness.ok("third_party_notices"), text);

    // 0xE9 opens a three-byte UTF-8 sequence, but a newline follows it, so the text is invalid. It
    // is refused whole, unlike the path bytes in app_info, which are replaced.
    write_notices("caf\xE9\n");
    const Json error = m_harness.error("third_party_notices", Json::object());
    EXPECT_EQ(error["code"], "io");
    EXPECT_EQ(error["message"],
              "io error: cannot read " + path + ": stream did not contain valid UTF-8");
}

TEST_F(AppCommands, ReportInterfaceErrorLogsOneFilteredLine) {
    core::log::Capture capture;
    std::string detail;
    // Each round adds 10 characters, so the detail has 1,000, with a newline and a tab in every
    // round.
    for (int i = 0; i < 100; ++i) detail += "line " + std::to_string(i % 10) + "\nab\t";

    const Json answer =
        m_harness.ok("report_interface_error",
                     {{"command", "send_message"}, {"code", "runtime"}, {"detail", detail}});

    EXPECT_EQ(answer, nullptr);
    const auto events = capture.find("a command failed in a way the interface could not explain");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, core::log::Level::Error);
    EXPECT_EQ(events[0].target, "sorvanel_desktop::commands");
    ASSERT_EQ(events[0].fields.size(), 3u);
    EXPECT_EQ(events[0].fields[0].name, "command");
    EXPECT_EQ(events[0].fields[0].value, "send_message");
    EXPECT_EQ(events[0].fields[1].name, "code");
    EXPECT_EQ(events[0].fields[1].value, "runtime");
    const std::string& logged = events[0].fields[2].value;
    EXPECT_EQ(events[0].fields[2].name, "detail");
    EXPECT_EQ(logged.find_first_of("\n\t"), std::string::npos);
    // At most 400 characters of detail and the ellipsis. The ellipsis takes three bytes in UTF-8,
    // so a full line would be 403 bytes long and size() would be the wrong measure.
    EXPECT_LE(core::text::char_count(logged), 401u);
    EXPECT_TRUE(logged.ends_with("\u2026"));
}

TEST_F(AppCommands, ReportInterfaceErrorWithoutCodeIsRefusedAndLogsNothing) {
    core::log::Capture capture;
    // Uses call() because this refusal is a plain string, not an object with a code and a message.
    const auto answer =
        m_harness.call("report_interface_error", {{"command", "x"}, {"detail", "y"}});
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string());
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(
        "invalid args `code` for command `report_interface_error`"));
    EXPECT_TRUE(capture.find("a command failed in a way the interface could not explain").empty());
}

}  // namespace
}  // namespace sorvanel::desktop
