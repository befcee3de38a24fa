/*
 * Runs the conversation commands by name with JSON arguments through a command harness and checks
 * the JSON value or error record that comes back. The tests also reach into the harness's store
 * directly, with SQL and storage calls, to seed messages, set timestamps and read columns the
 * commands do not return. Small fixed timestamps such as 5 stand in for old ones, so that checks
 * on order and on updated_at need no waiting for the clock. File commands are registered as well
 * because the export test saves its file through one before importing it.
 */
#include "commands/conversation_commands.hpp"

#include "command_harness.hpp"
#include "commands/file_commands.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/storage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::desktop {
namespace {

using core::json::Json;
using testing::CommandHarness;

// Counts pieces, not bytes. "ü" takes two bytes in UTF-8, so 200 of them make 200 characters but
// 400 bytes, which lets the title tests tell a character limit from a byte limit.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Errors are compared with this record as a whole, so an extra or missing field fails a test just
// as a wrong text does.
Json error_record(std::string code, std::string message) {
    Json record = Json::object();
    record["code"] = std::move(code);
    record["message"] = std::move(message);
    return record;
}

class ConversationCommands : public ::testing::Test {
protected:
    // The locked handle lives only until the function returns, so no test still holds it when it
    // calls the next command.
    void sql(const std::string& text) {
        auto db = storage::lock(m_harness.store());
        db->execute_batch(text);
    }

    // Reads the first column of the first row. The step is checked with EXPECT because gtest's
    // ASSERT macros need a function that returns void. Aggregates such as count(*) give a row even
    // for an empty table, so a count of 0 is read as a value.
    std::int64_t integer(const std::string& text) {
        auto db = storage::lock(m_harness.store());
        storage::Statement statement(db.connection(), text);
        EXPECT_TRUE(statement.step()) << text;
        return statement.integer(0);
    }

    // Keeps the order of the command's answer, which is what the ordering checks rely on.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (const auto& record : m_harness.ok("list_conversations")) {
            ids.push_back(record["id"].get<std::string>());
        }
        return ids;
    }

    // gtest builds a new fixture for each test, so conversations made in one test are not there in
    // the next.
    CommandHarness m_harness{[](commands::CommandRegistry& registry) {
        commands::register_conversation_commands(registry);
        commands::register_file_commands(registry);
    }};
};

TEST_F(ConversationCommands, ListIsNewestFirstWithTiesBrokenByCreationThenId) {
    EXPECT_EQ(m_harness.ok("list_conversations"), Json::array());

    // id-d leads with updated_at 20 although it was created first. The other three tie at 10: id-c
    // wins with created_at 6 against 5, and id-b and id-a, equal in both times, fall back to the
    // id in descending order.
    sql("INSERT INTO conversations (id, title, model_id, created_at, updated_at) VALUES "
        "('id-a', 'A', NULL, 5, 10), ('id-b', 'B', NULL, 5, 10), ('id-c', 'C', 'm', 6, 10), "
        "('id-d', 'D', NULL, 1, 20)");
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"id-d", "id-c", "id-b", "id-a"}));

    // Comparing the dumped text also fixes the order of the fields and shows the times as plain
    // integers.
    const auto first = m_harness.ok("list_conversations")[1];
    EXPECT_EQ(first.dump(),
              R"({"id":"id-c","title":"C","model_id":"m","created_at":6,"updated_at":10})");
}

TEST_F(ConversationCommands, CreateTakesTheDefaultOnlyForAnAbsentTitle) {
    EXPECT_EQ(m_harness.ok("create_conversation")["title"], "New chat");
    // An explicit null counts as absent, unlike the blank title further down, which is refused.
    EXPECT_EQ(m_harness.ok("create_conversation", {{"title", nullptr}})["title"], "New chat");

    const auto created = m_harness.ok("create_conversation", {{"title", "  Tax return \n"}});
    EXPECT_EQ(created["title"], "Tax return");
    EXPECT_EQ(created["model_id"], nullptr);
    EXPECT_EQ(created["created_at"], created["updated_at"]);
    EXPECT_EQ(created.size(), 5u);

    // 200 characters is still allowed; 201 is the first length refused.
    EXPECT_EQ(m_harness.ok("create_conversation", {{"title", repeat("ü", 200)}})["title"],
              repeat("ü", 200));
    EXPECT_EQ(m_harness.error("create_conversation", {{"title", " \t "}}),
              error_record("invalid_input", "invalid input: title must not be empty"));
    EXPECT_EQ(m_harness.error("create_conversation", {{"title", repeat("ü", 201)}}),
              error_record("invalid_input", "invalid input: title must be at most 200 characters"));
    // Two default titles, the tax return and the 200-character title make four; the two refused
    // calls left no row behind.
    EXPECT_EQ(listed_ids().size(), 4u);
}

TEST_F(ConversationCommands, RenameChecksTheTitleBeforeLookingTheConversationUp) {
    const auto created = m_harness.ok("create_conversation", {{"title", "Old"}});
    // Set back to 5 so that any current time written by the rename is plainly greater.
    sql(fmt::format("UPDATE conversations SET updated_at = 5 WHERE id = '{}'",
                    created["id"].get<std::string>()));

    const auto renamed =
        m_harness.ok("rename_conversation", {{"id", created["id"]}, {"title", " New "}});
    EXPECT_EQ(renamed["title"], "New");
    EXPECT_GT(renamed["updated_at"].get<std::int64_t>(), 5);

    // The id is unknown in both calls, so the error shows which check ran first: a blank title
    // gives invalid_input, and only a good title gets as far as not_found.
    EXPECT_EQ(m_harness.error("rename_conversation", {{"id", "nope"}, {"title", "  "}}),
              error_record("invalid_input", "invalid input: title must not be empty"));
    EXPECT_EQ(m_harness.error("rename_conversation", {{"id", "nope"}, {"title", "Fine"}}),
              error_record("not_found", "not found: conversation nope"));

    // A missing argument is refused by the bridge with plain text.
    const auto refused = m_harness.call("rename_conversation", {{"id", created["id"]}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.is_string());
}

TEST_F(ConversationCommands, DeleteTakesTheMessagesAlongAndASecondDeleteIsNotFound) {
    const auto created = m_harness.ok("create_conversation", {{"title", "Doomed"}});
    const std::string id = created["id"];
    storage::append_message(m_harness.store(), id, core::Role::User, "one");
    storage::append_message(m_harness.store(), id, core::Role::Assistant, "two");

    EXPECT_EQ(m_harness.ok("delete_conversation", {{"id", id}}), nullptr);
    EXPECT_EQ(m_harness.ok("list_messages", {{"conversationId", id}}), Json::array());
    // Counts in the table itself, because list_messages also answers an empty array for a
    // conversation that does not exist.
    EXPECT_EQ(integer("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(m_harness.error("delete_conversation", {{"id", id}}),
              error_record("not_found", "not found: conversation " + id));
}

TEST_F(ConversationCommands, SetModelStoresTheTextAsGivenAndClearsWhenAbsent) {
    const auto older = m_harness.ok("create_conversation", {{"title", "Older"}});
    const auto newer = m_harness.ok("create_conversation", {{"title", "Newer"}});
    // With 5 against 6 the older conversation lists second, so it can reach the front only if a
    // command gives it a newer updated_at.
    sql(fmt::format("UPDATE conversations SET updated_at = 5 WHERE id = '{}'",
                    older["id"].get<std::string>()));
    sql(fmt::format("UPDATE conversations SET updated_at = 6 WHERE id = '{}'",
                    newer["id"].get<std::string>()));

    // The spaces around the model id stay, whereas titles are trimmed.
    EXPECT_EQ(m_harness.ok("set_conversation_model",
                           {{"id", older["id"]}, {"modelId", " any model "}})["model_id"],
              " any model ");
    // Setting the model may already have moved the time, so it goes back to 5 to let the clearing
    // call be judged by itself.
    sql(fmt::format("UPDATE conversations SET updated_at = 5 WHERE id = '{}'",
                    older["id"].get<std::string>()));

    const auto cleared = m_harness.ok("set_conversation_model", {{"id", older["id"]}});
    EXPECT_EQ(cleared["model_id"], nullptr);
    EXPECT_EQ(listed_ids().front(), older["id"]);

    EXPECT_EQ(m_harness.error("set_conversation_model", {{"id", "nope"}, {"modelId", "m"}}),
              error_record("not_found", "not found: conversation nope"));
}

TEST_F(ConversationCommands, DeleteMessageLeavesAGapAndTheConversationInPlace) {
    const auto created = m_harness.ok("create_conversation", {{"title", "Gaps"}});
    const std::string id = created["id"];
    auto& store = m_harness.store();
    storage::append_message(store, id, core::Role::User, "first");
    const auto second = storage::append_message(store, id, core::Role::Assistant, "second");
    storage::append_message(store, id, core::Role::User, "third");
    // A known value from before the deletion; it must still be 5 afterwards, since deleting a
    // message does not count as an update of the conversation.
    sql(fmt::format("UPDATE conversations SET updated_at = 5 WHERE id = '{}'", id));

    EXPECT_EQ(m_harness.ok("delete_message", {{"id", second.id}}), nullptr);
    EXPECT_EQ(m_harness.error("delete_message", {{"id", second.id}}),
              error_record("not_found", "not found: message " + second.id));

    const auto listed = m_harness.ok("list_messages", {{"conversationId", id}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["content"], "first");
    EXPECT_EQ(listed[1]["content"], "third");
    // Collects the keys in the order they are listed. The sequence number is not among them, so
    // the checks below read it with SQL.
    std::vector<std::string> keys;
    for (const auto& item : listed[0].items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "conversation_id", "role", "content",
                                              "created_at", "error_code"}));
    // The messages were numbered 1, 2 and 3. With the second one gone the ends are still 1 and 3,
    // so nothing was renumbered.
    EXPECT_EQ(
        integer(fmt::format("SELECT max(seq) FROM messages WHERE conversation_id = '{}'", id)), 3);
    EXPECT_EQ(
        integer(fmt::format("SELECT min(seq) FROM messages WHERE conversation_id = '{}'", id)), 1);
    EXPECT_EQ(integer(fmt::format("SELECT updated_at FROM conversations WHERE id = '{}'", id)), 5);

    // The gap is never filled: the next message goes after the highest number.
    const auto fourth = storage::append_message(store, id, core::Role::Assistant, "fourth");
    // Highest number plus one gives 4; counting the two remaining messages would have given 3,
    // which "third" already has.
    EXPECT_EQ(integer(fmt::format("SELECT seq FROM messages WHERE id = '{}'", fourth.id)), 4);

    EXPECT_EQ(m_harness.ok("list_messages", {{"conversationId", "no-such-conversation"}}),
              Json::array());
}

TEST_F(ConversationCommands, SearchAnswersHitsOrTheErrorRecord) {
    const auto created = m_harness.ok("create_conversation", {{"title", "Garden"}});
    storage::append_message(m_harness.store(), created["id"].get<std::string>(), core::Role::User,
                            "plant the TOMATOES early");

    // A null limit is accepted like an absent one. The lower-case "tomato" finds "TOMATOES", so
    // the match ignores case and does not need the whole word.
    const auto hits =
        m_harness.ok("search_conversations", {{"query", "tomato"}, {"limit", nullptr}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["conversation"]["id"], created["id"]);
    EXPECT_EQ(hits[0]["excerpt"], "plant the TOMATOES early");
    EXPECT_EQ(hits[0]["matched_title"], false);
    // A limit of 0 still yields a hit here, and this one comes from the title, not from a message.
    EXPECT_EQ(m_harness.ok("search_conversations",
                           {{"query", "garden"}, {"limit", 0}})[0]["matched_title"],
              true);

    EXPECT_EQ(m_harness.error("search_conversations", {{"query", "  "}}),
              error_record("invalid_input", "invalid input: the search is empty"));
    EXPECT_TRUE(
        m_harness.call("search_conversations", {{"query", "x"}, {"limit", -1}}).value.is_string());
}

TEST_F(ConversationCommands, ExportAnswersNameAndContents) {
    const auto created = m_harness.ok("create_conversation", {{"title", "Plans: 2025"}});
    const std::string id = created["id"];
    storage::append_message(m_harness.store(), id, core::Role::User, "hello");

    const auto markdown = m_harness.ok("export_conversation", {{"id", id}, {"format", "markdown"}});
    // The colon becomes a dash in the suggested file name only; the heading inside the file keeps
    // the title as written.
    EXPECT_EQ(
        markdown.dump(),
        R"({"suggested_name":"Plans- 2025.md","contents":"# Plans: 2025\n\n---\n\n## You\n\nhello\n"})");

    const auto json = m_harness.ok("export_conversation", {{"id", id}, {"format", "json"}});
    EXPECT_EQ(json["suggested_name"], "Plans- 2025.json");
    // The contents are JSON text held in a JSON string, so they need a second parse before a field
    // can be read.
    const auto transcript = Json::parse(json["contents"].get<std::string>());
    EXPECT_EQ(transcript["exported_by"], commands::exported_by());
    // The version is spelled out here, so a change of version needs this line changed too.
    EXPECT_EQ(commands::exported_by(), "Sorvanel 1.1.0-beta.5");

    EXPECT_EQ(m_harness.error("export_conversation", {{"id", "nope"}, {"format", "json"}}),
              error_record("not_found", "not found: conversation nope"));
    EXPECT_TRUE(
        m_harness.call("export_conversation", {{"id", id}, {"format", "html"}}).value.is_string());
}

TEST_F(ConversationCommands, ExportSaveAndImportMakeACopyOfTheConversation) {
    const auto created = m_harness.ok("create_conversation", {{"title", "Recipe"}});
    const std::string id = created["id"];
    // Gives the export a model id to carry, so the import can be seen to bring it back.
    m_harness.ok("set_conversation_model", {{"id", id}, {"modelId", "small-model"}});
    storage::append_message(m_harness.store(), id, core::Role::System, "Answer in German.");
    storage::append_message(m_harness.store(), id, core::Role::User, "How do I make Spätzle?");
    storage::append_message(m_harness.store(), id, core::Role::Assistant, "Mehl, Eier, Salz …");

    // Older than anything made now, so the copy must list first.
    sql(fmt::format("UPDATE conversations SET created_at = 5, updated_at = 5 WHERE id = '{}'", id));

    const auto exported = m_harness.ok("export_conversation", {{"id", id}, {"format", "json"}});
    // Joined to the scratch folder to make a full path, because the import refuses a bare file
    // name, as the last check shows.
    const auto path =
        (m_harness.scratch() / exported["suggested_name"].get<std::string>()).string();
    EXPECT_EQ(m_harness.ok("save_text_file", {{"path", path}, {"contents", exported["contents"]}}),
              path);

    const auto imported = m_harness.ok("import_conversation", {{"path", path}});
    EXPECT_EQ(imported["title"], "Recipe (imported)");
    EXPECT_EQ(imported["model_id"], "small-model");
    const auto original = m_harness.ok("list_messages", {{"conversationId", id}});
    const auto copy = m_harness.ok("list_messages", {{"conversationId", imported["id"]}});
    // Stops the test on a mismatch, since the loop uses one index for both lists. Only role and
    // content are compared there.
    ASSERT_EQ(copy.size(), original.size());
    for (std::size_t i = 0; i < copy.size(); ++i) {
        EXPECT_EQ(copy[i]["role"], original[i]["role"]);
        EXPECT_EQ(copy[i]["content"], original[i]["content"]);
    }
    EXPECT_EQ(listed_ids().front(), imported["id"]);

    EXPECT_EQ(m_harness.error("import_conversation", {{"path", "Recipe.json"}}),
              error_record("invalid_input", "invalid input: a file is opened by its full path"));
}

}  // namespace
}  // namespace sorvanel::desktop
