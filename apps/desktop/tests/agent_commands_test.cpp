/*
 * Drives the agent folder commands through a harness and checks the JSON they answer together with
 * the agent state they change: the grants the jail holds in force, its generation counter and the
 * stop flag. The stored grants and the jail are two views of the same thing, so a listing can show
 * a folder, disabled or unavailable, that the jail leaves out. The preview tests grant a folder
 * first, then read through it and check masking, choice of grant and refusals.
 */
#include "commands/agent_commands.hpp"

#include "command_harness.hpp"

#include "sorvanel/agent/redact.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/storage/grants.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sorvanel::desktop {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using testing::CommandHarness;

class AgentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Grants answer with the resolved path, and the tests compare it with this one byte for
        // byte. A symbolic link in the scratch path would break those comparisons, hence
        // canonical.
        folder = fs::canonical(harness.scratch()) / "project";
        fs::create_directories(folder / "src");
        std::ofstream(folder / "src" / "main.rs") << "fn main() {}\nlet token = \"abc\";\n";
    }

    // Reads and clears the flag in one step, so each check sees only a stop raised since the
    // previous check.
    bool stop_raised() { return harness.app_state().agent->stop->exchange(false); }

    CommandHarness harness{commands::register_agent_commands};
    fs::path folder;
};

TEST_F(AgentCommands, GrantingListingDisablingAndRemovingAFolder) {
    // The detour through src/.. names the project folder itself; the path check below expects it
    // resolved.
    const Json granted = harness.ok("agent_add_folder", {{"path", (folder / "src/..").string()}});
    ASSERT_EQ(granted.size(), 1u);
    const Json& grant = granted[0];
    std::vector<std::string> keys;
    for (const auto& item : grant.items()) keys.push_back(item.key());
    // Compared as a list, so the order of the keys counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "label", "enabled", "createdAt",
                                              "available"}));
    EXPECT_EQ(grant["path"], folder.string());
    EXPECT_EQ(grant["label"], "project");
    EXPECT_FALSE(stop_raised());  // granting does not stop a question

    // Granting the same folder again keeps its row, id and time.
    const Json again = harness.ok("agent_add_folder", {{"path", folder.string()}});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["id"], grant["id"]);
    EXPECT_EQ(again[0]["createdAt"], grant["createdAt"]);
    EXPECT_EQ(harness.app_state().agent->jail.grants().size(), 1u);

    // Listing also reloads the jail: the answer is unchanged, yet the generation grows.
    const auto generation = harness.app_state().agent->jail.generation();
    EXPECT_EQ(harness.ok("agent_grants"), again);
    EXPECT_GT(harness.app_state().agent->jail.generation(), generation);

    const Json disabled =
        harness.ok("agent_set_folder_enabled", {{"grantId", grant["id"]}, {"enabled", false}});
    EXPECT_EQ(disabled[0]["enabled"], false);
    EXPECT_TRUE(stop_raised());
    // A disabled grant keeps its row in the answer but is no longer in force.
    EXPECT_TRUE(harness.app_state().agent->jail.grants().empty());

    EXPECT_EQ(
        harness.error("agent_set_folder_enabled", {{"grantId", "nope"}, {"enabled", true}}),
        (Json{{"code", "not_found"}, {"message", "not found: no such granted folder: nope"}}));

    // Removing an unknown id is no error, unlike enabling one: it answers the list as it stands,
    // here the one disabled grant.
    EXPECT_EQ(harness.ok("agent_remove_folder", {{"grantId", "nope"}}).size(), 1u);
    EXPECT_TRUE(harness.ok("agent_remove_folder", {{"grantId", grant["id"]}}).empty());
    // The check after disabling cleared the flag, so this stop comes from a later call.
    EXPECT_TRUE(stop_raised());
}

TEST_F(AgentCommands, AFolderThatIsGoneStaysListedButNotInForce) {
    harness.ok("agent_add_folder", {{"path", folder.string()}});
    fs::rename(folder, folder.string() + "-moved");
    const Json listed = harness.ok("agent_grants");
    EXPECT_EQ(listed[0]["available"], false);
    EXPECT_TRUE(harness.app_state().agent->jail.grants().empty());
    // Once the folder is back under its old name, the next listing puts the grant in force again
    // without a new grant.
    fs::rename(folder.string() + "-moved", folder);
    EXPECT_EQ(harness.ok("agent_grants")[0]["available"], true);
    EXPECT_EQ(harness.app_state().agent->jail.grants().size(), 1u);
}

// A grant on a system file system stored before such grants were refused
// is left out when the grants are loaded, with a warning, like a folder
// that is gone; an ordinary grant beside it stays in force.
TEST_F(AgentCommands, AStoredGrantOnASystemFileSystemIsNotInForce) {
    harness.ok("agent_add_folder", {{"path", folder.string()}});
    for (const char* path : {"/proc", "/sys"}) {
        core::FolderGrant stored;
        // Adding 1 skips the leading slash: "/proc" gives the id "stored-proc" and the label
        // "proc".
        stored.id = std::string("stored-") + (path + 1);
        stored.path = path;
        stored.label = path + 1;
        stored.enabled = true;
        stored.created_at = 2;
        // Written straight to storage, because the row has to exist without passing through the
        // command that grants folders.
        storage::upsert_agent_grant(*harness.app_state().storage, stored);
    }
    // Must exist before the listing, which is the call that loads the grants and logs the warnings
    // counted below.
    const core::log::Capture capture;
    const Json listed = harness.ok("agent_grants");
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& grant : listed)
        EXPECT_EQ(grant["available"], grant["path"] == folder.string()) << grant.dump();
    const auto in_force = harness.app_state().agent->jail.grants();
    ASSERT_EQ(in_force.size(), 1u);
    EXPECT_EQ(in_force[0].root, folder);
    EXPECT_EQ(capture.count(core::log::Level::Warn,
                            "a granted folder holds a system file system and is not readable"),
              2u);
}

TEST_F(AgentCommands, RefusedGrants) {
    EXPECT_EQ(harness.error("agent_add_folder", {{"path", "/"}})["code"], "invalid_input");
    EXPECT_EQ(harness.error("agent_add_folder", {{"path", (folder / "src/main.rs").string()}}),
              (Json{{"code", "invalid_input"},
                    {"message",
                     "invalid input: " + (folder / "src/main.rs").string() + " is not a folder"}}));
    EXPECT_EQ(harness.error("agent_add_folder", {{"path", (folder / "none").string()}})["code"],
              "not_found");
}

TEST_F(AgentCommands, PreviewShowsMaskedNumberedLines) {
    const Json granted = harness.ok("agent_add_folder", {{"path", folder.string()}});
    const Json preview = harness.ok("agent_preview", {{"path", "src/main.rs"}});
    // The final line break starts no third line, so the source range ends at 2.
    EXPECT_EQ(preview, (Json{{"tool", "read_text_file"},
                             {"text", "1: fn main() {}\n2: let token = \"" +
                                          std::string(sorvanel::agent::redact::mask) + "\";"},
                             {"sources", Json::array({Json{{"grantId", granted[0]["id"]},
                                                           {"path", "src/main.rs"},
                                                           {"fromLine", 1},
                                                           {"toLine", 2},
                                                           {"page", nullptr}}})},
                             {"redacted", true}}));
    // An absolute path inside the grant works too, and a null toLine is accepted.
    EXPECT_EQ(harness.ok("agent_preview", {{"path", (folder / "src/main.rs").string()},
                                           {"fromLine", 2},
                                           {"toLine", nullptr}})["sources"][0]["fromLine"],
              2);
}

TEST_F(AgentCommands, PreviewReadsFromTheGrantItIsGiven) {
    // Both folders hold src/main.rs, so only the grant id decides which one is read.
    const fs::path other = folder.parent_path() / "other";
    fs::create_directories(other / "src");
    std::ofstream(other / "src" / "main.rs") << "other main\n";
    harness.ok("agent_add_folder", {{"path", folder.string()}});
    const Json both = harness.ok("agent_add_folder", {{"path", other.string()}});
    // Picks the row by its path, so the test does not depend on the order of the list.
    const Json second = both[0]["path"] == other.string() ? both[0] : both[1];
    EXPECT_EQ(
        harness.ok("agent_preview", {{"path", "src/main.rs"}, {"grantId", second["id"]}})["text"],
        "1: other main");
    // An unknown grant id is refused, although the path exists in both granted folders.
    EXPECT_EQ(
        harness.error("agent_preview", {{"path", "src/main.rs"}, {"grantId", "nope"}})["code"],
        "agent.outside_grant");
    // An id of the wrong type is answered with a plain string, not an object with code and
    // message.
    EXPECT_TRUE(
        harness.call("agent_preview", {{"path", "src/main.rs"}, {"grantId", 3}}).value.is_string());
}

TEST_F(AgentCommands, PreviewRefusalsAndArgumentErrors) {
    harness.ok("agent_add_folder", {{"path", folder.string()}});
    const Json outside{{"code", "agent.outside_grant"},
                       {"message", "that path is outside every folder you granted"}};
    EXPECT_EQ(harness.error("agent_preview", {{"path", "/etc/passwd"}}), outside);
    EXPECT_EQ(harness.error("agent_preview", {{"path", "src\\main.rs"}}), outside);
    // Resolved, this would lead back to the granted file; the step out of the folder is refused
    // all the same.
    EXPECT_EQ(harness.error("agent_preview", {{"path", "../project/src/main.rs"}}), outside);
    EXPECT_EQ(harness.error("agent_preview", {{"path", "src"}})["code"],
              "agent.not_an_ordinary_file");

    // In turn: a negative line, a fractional line, a line given as text, a path that is a number,
    // and no path.
    for (const Json& bad :
         {Json{{"path", "src/main.rs"}, {"fromLine", -1}},
          Json{{"path", "src/main.rs"}, {"fromLine", 1.5}},
          Json{{"path", "src/main.rs"}, {"toLine", "3"}}, Json{{"path", 3}}, Json::object()}) {
        const auto answer = harness.call("agent_preview", bad);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.value.is_string()) << bad.dump();
    }
}

}  // namespace
}  // namespace sorvanel::desktop
