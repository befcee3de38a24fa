/*
 * Checks the way of a conversation out of the database and back: rendering it as Markdown or JSON,
 * suggesting a file name, reading a transcript file, parsing it and importing it in one
 * transaction. Most failure tests build a valid document, damage one thing, and then check the
 * exact error and that both tables are still empty. Others stop an import halfway, by a database
 * error or by a function that blocks inside a trigger, to show that it is stored whole or not at
 * all and that readers are not held up meanwhile.
 */
#include "sorvanel/storage/transcript.hpp"

#include "scratch_database.hpp"

#include "sorvanel/storage/conversations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <thread>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
using core::Role;
using core::json::Json;
using storage::testing::execute;
using storage::testing::query_integer;
using storage::testing::ScratchFolder;

namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Reads in binary mode so that line ends are compared as they are stored. A file that cannot be
// opened gives an empty string, not an error, so a caller that needs the file has to check for
// that.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the operation and hands back the CoreError it throws, so a test can check kind and text in
// plain statements. An exception of another type passes through and fails the test.
template <class F>
core::CoreError error_of(F&& operation) {
    try {
        operation();
    } catch (const core::CoreError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    // Reached only when nothing was thrown. The failure is already recorded; this value just lets
    // the caller's checks run on.
    return core::CoreError::storage("");
}

// The ids are fixed, so these messages suit the renderers, which take them as values, but not
// storing several of them in a database.
core::Message message(Role role, std::string content, std::int64_t created_at = 7) {
    core::Message m;
    m.id = "m";
    m.conversation_id = "c";
    m.role = role;
    m.content = std::move(content);
    m.created_at = created_at;
    return m;
}

// A version-1 transcript document with `count` user messages.
Json transcript_json(std::size_t count, std::string title = "Imported talk") {
    Json doc = Json::object();
    doc["version"] = 1;
    doc["exported_by"] = "Sorvanel 1.0.0";
    doc["exported_at"] = 1700000000;
    doc["title"] = std::move(title);
    // Written as JSON null, not left out; the import test removes the key to cover that form as
    // well.
    doc["model_id"] = nullptr;
    doc["messages"] = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        // Contents are numbered from 1, so "message 5" names exactly one message and a trigger can
        // pick it out. No created_at is given, which the parser must accept.
        doc["messages"].push_back(
            {{"role", "user"}, {"content", fmt::format("message {}", i + 1)}});
    }
    return doc;
}

// Holds an import inside its transaction: a trigger calls a function that
// waits until released, on the message whose content is `content`.
class PausedImport {
public:
    // The content is pasted into the SQL between single quotes, so it must not contain one. It
    // must also match only one inserted message, because each latch starts at 1 and may not be
    // counted below zero.
    PausedImport(storage::Storage& db, const std::string& content) {
        // Registered on both connections: a trigger's function must exist
        // wherever a statement that may fire it is prepared.
        register_on(storage::lock(db));
        register_on(storage::lock_writer(db));
        // Created after the function is registered on both connections, so no insert can meet a
        // trigger whose function is unknown.
        storage::testing::execute(
            db, fmt::format("CREATE TRIGGER pause BEFORE INSERT ON messages WHEN NEW.content = "
                            "'{}' BEGIN SELECT pause_import(); END;",
                            content));
    }

    // Counted down by the importing thread once its transaction is open and it has reached the
    // chosen message; the test waits on it.
    std::latch paused{1};
    // Counted down by the test to let the import go on.
    std::latch released{1};

private:
    // Takes the lock by value, so each connection is let go before the next one is locked.
    // GoogleTest's ASSERT macros return without a value, so the method has to be void.
    void register_on(storage::Locked locked) {
        // SQLite keeps `this` as the function's user data, so the object must stay where it is and
        // outlive every import that can fire the trigger.
        ASSERT_EQ(sqlite3_create_function_v2(locked->raw(), "pause_import", 0, SQLITE_UTF8, this,
                                             &PausedImport::call, nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // Runs on the importing thread in the middle of its INSERT, which is why waiting here keeps
    // the transaction open.
    static void call(sqlite3_context* context, int, sqlite3_value**) {
        auto* self = static_cast<PausedImport*>(sqlite3_user_data(context));
        self->paused.count_down();
        self->released.wait();
        sqlite3_result_null(context);
    }
};

class Transcripts : public testing::Test {
protected:
    // The table name goes into the SQL as it is, so it must be a literal from the test.
    std::int64_t count(std::string_view table) {
        return query_integer(*m_db, fmt::format("SELECT count(*) FROM {}", table));
    }

    ScratchFolder m_folder;
    std::shared_ptr<storage::Storage> m_db = storage::open(m_folder / "sorvanel.db");
};

}  // namespace

TEST(Markdown, MatchesTheGoldenDocument) {
    core::Conversation conversation{"c", "Trip: Lisbon & Porto", "qwen2.5-7b-instruct-q4", 1, 2};
    // Blank lines, trailing white space, Markdown inside a message and an emoji all pass through
    // the renderer; the golden file fixes what becomes of them, byte for byte.
    const std::vector<core::Message> messages{
        message(Role::System, "Be brief."),
        message(Role::User, "  Where should we eat? 🍽\n"),
        message(Role::Assistant, "\nTry **Cervejaria Ramiro**.\n\n- prawns\n- clams  \t"),
    };
    // The test needs this variable in its environment to find the golden file; without it the test
    // stops here, before building a path from a null pointer.
    const char* source = std::getenv("SORVANEL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const auto golden =
        read_file(std::filesystem::path(source) / "sorvanel-storage/tests/golden/conversation.md");
    // An unreadable file would arrive here as an empty string, and this reports it more clearly
    // than a comparison with nothing.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(storage::render_markdown(conversation, messages), golden);
}

TEST(Markdown, WithoutModelOrMessagesEndsAfterTheRule) {
    const core::Conversation conversation{"c", "Empty", std::nullopt, 1, 2};
    EXPECT_EQ(storage::render_markdown(conversation, {}), "# Empty\n\n---\n");
}

TEST(TranscriptJson, IsIndentedByTwoWithoutFinalLineFeed) {
    const core::Conversation conversation{"c", "Grüße \"quoted\"", std::nullopt, 1, 2};
    const auto transcript = storage::make_transcript(
        conversation, {message(Role::User, "line one\nline two", 5)}, "Sorvanel 9.9.9", 1700000000);
    // The whole text is spelled out because key order, indentation and the missing final line feed
    // are all part of the format. An absent model is written as null, not left out.
    EXPECT_EQ(storage::render_transcript(transcript),
              "{\n"
              "  \"version\": 1,\n"
              "  \"exported_by\": \"Sorvanel 9.9.9\",\n"
              "  \"exported_at\": 1700000000,\n"
              "  \"title\": \"Grüße \\\"quoted\\\"\",\n"
              "  \"model_id\": null,\n"
              "  \"messages\": [\n"
              "    {\n"
              "      \"role\": \"user\",\n"
              "      \"content\": \"line one\\nline two\",\n"
              "      \"created_at\": 5\n"
              "    }\n"
              "  ]\n"
              "}");

    // Covers the two other forms: a model that is present, and an empty message list, which stays
    // on one line as [].
    const auto empty = storage::make_transcript({"c", "t", "m", 1, 2}, {}, "Sorvanel 9.9.9", 0);
    EXPECT_NE(storage::render_transcript(empty).find("\"model_id\": \"m\",\n  \"messages\": []\n}"),
              std::string::npos);
}

TEST(SuggestedName, KeepsLettersDigitsBlanksHyphensAndUnderscores) {
    struct Case {
        std::string title;
        std::string markdown_name;
    };
    // Other characters turn into hyphens, then blanks and hyphens are cut from both ends. So
    // "Trip: Lisbon" becomes "Trip- Lisbon", while a title of punctuation alone has nothing left
    // and takes the fallback name. Letters and digits are meant in the Unicode sense, and the
    // limit of 60 counts characters: 60 times "ж" is 120 bytes. The extension comes on top of the
    // 60.
    for (const auto& c : {
             Case{"Trip: Lisbon", "Trip- Lisbon.md"},
             Case{"  -- word --  ", "word.md"},
             Case{"?!:/\\*", "sorvanel-chat.md"},
             Case{"Grüße aus Köln ٣ Ⅻ", "Grüße aus Köln ٣ Ⅻ.md"},
             Case{"a/b:c", "a-b-c.md"},
             Case{"snake_case v2", "snake_case v2.md"},
             Case{repeat("x", 80), repeat("x", 60) + ".md"},
             Case{repeat("ж", 80), repeat("ж", 60) + ".md"},
         }) {
        EXPECT_EQ(storage::suggested_file_name(c.title, storage::ExportFormat::Markdown),
                  c.markdown_name)
            << c.title;
    }
    EXPECT_EQ(storage::suggested_file_name("Notes", storage::ExportFormat::Json), "Notes.json");
}

TEST_F(Transcripts, ExportOfAMissingConversationIsNotFound) {
    const auto error = error_of([&] {
        storage::export_conversation(*m_db, "nope", storage::ExportFormat::Json, "Sorvanel 1");
    });
    EXPECT_EQ(error.display(), "not found: conversation nope");
}

TEST_F(Transcripts, JsonExportImportsBackWithTheSameMessages) {
    const auto original = storage::create_conversation(*m_db, "Round trip");
    storage::append_message(*m_db, original.id, Role::System, "You are terse.");
    storage::append_message(*m_db, original.id, Role::User, "Grüß dich \"friend\"\n\nline 2");
    storage::append_message(*m_db, original.id, Role::Assistant, "Hallo! 👋");
    // Set so that the round trip also covers the model, which the other exported fields would not
    // reveal as lost.
    storage::set_conversation_model(*m_db, original.id, std::string("model-x"));

    const auto exported = storage::export_conversation(*m_db, original.id,
                                                       storage::ExportFormat::Json, "Sorvanel 2.0");
    EXPECT_EQ(exported.suggested_name, "Round trip.json");
    const auto transcript = storage::parse_transcript(exported.contents);
    EXPECT_EQ(transcript.exported_by, "Sorvanel 2.0");

    const auto file = m_folder / "round trip.json";
    write_file(file, exported.contents);
    const auto imported = storage::import_transcript_file(*m_db, file.string());

    // An import makes a new conversation even when the original is still there; the suffix on the
    // title tells the two apart.
    EXPECT_NE(imported.id, original.id);
    EXPECT_EQ(imported.title, "Round trip (imported)");
    EXPECT_EQ(imported.model_id, std::optional<std::string>("model-x"));
    const auto before = storage::list_messages(*m_db, original.id);
    const auto after = storage::list_messages(*m_db, imported.id);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].role, before[i].role);
        EXPECT_EQ(after[i].content, before[i].content);
        // Sequence numbers start at 1 for each conversation and follow the order in the file, so
        // message i of the list has number i + 1.
        EXPECT_EQ(query_integer(
                      *m_db, fmt::format("SELECT seq FROM messages WHERE id = '{}'", after[i].id)),
                  static_cast<std::int64_t>(i + 1));
    }

    // A second import is a conversation of its own.
    const auto again = storage::import_transcript_file(*m_db, file.string());
    EXPECT_NE(again.id, imported.id);
    // The original and its two imports.
    EXPECT_EQ(count("conversations"), 3);
}

TEST_F(Transcripts, ImportStampsTheCurrentTimeAndKeepsRolesAndOrder) {
    auto doc = transcript_json(0, "  Spaced title  ");
    // Three forms the parser must accept: a created_at with a number, one that is null, and none
    // at all beside an unknown key. The role order is unusual on purpose, so sorting by role would
    // show.
    doc["messages"] = Json::array({
        {{"role", "system"}, {"content", " rules "}, {"created_at", 5}},
        {{"role", "assistant"}, {"content", "hello"}, {"created_at", nullptr}},
        {{"role", "user"}, {"content", "hi"}, {"extra", {1, 2}}},
    });
    doc.erase("model_id");
    doc["unknown"] = "ignored";

    // Taken before the import, so every new time must be at least this. The 5 in the first message
    // would fail the check if it were carried over.
    const std::int64_t start = storage::unix_now();
    const auto imported = storage::import_transcript(*m_db, storage::parse_transcript(doc.dump()));
    EXPECT_EQ(imported.title, "Spaced title (imported)");
    EXPECT_EQ(imported.model_id, std::nullopt);
    EXPECT_GE(imported.created_at, start);
    const auto messages = storage::list_messages(*m_db, imported.id);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].role, Role::System);
    // Message content is trimmed on import, just as the title is.
    EXPECT_EQ(messages[0].content, "rules");
    EXPECT_EQ(messages[1].role, Role::Assistant);
    EXPECT_EQ(messages[2].role, Role::User);
    for (const auto& m : messages) {
        EXPECT_GE(m.created_at, start);
    }
}

TEST_F(Transcripts, SuffixIsAddedOnlyWhileTheTitleStaysWithin200Characters) {
    // The suffix has 11 characters: 189 + 11 = 200 just fits, while 190 + 11 = 201 does not, and
    // then the title is kept whole without the suffix rather than shortened. The "é" takes two
    // bytes, so a byte count would drop the suffix in the first case too.
    const auto with_suffix = storage::import_transcript(
        *m_db, storage::parse_transcript(transcript_json(1, repeat("é", 189)).dump()));
    EXPECT_EQ(with_suffix.title, repeat("é", 189) + " (imported)");
    const auto without = storage::import_transcript(
        *m_db, storage::parse_transcript(transcript_json(1, repeat("é", 190)).dump()));
    EXPECT_EQ(without.title, repeat("é", 190));
}

TEST_F(Transcripts, ParseRefusesWhatIsNotATranscript) {
    const std::string prefix = "invalid input: this is not a Sorvanel transcript: ";
    auto without_exported_by = transcript_json(1);
    without_exported_by.erase("exported_by");
    auto without_exported_at = transcript_json(1);
    without_exported_at.erase("exported_at");
    auto bad_role = transcript_json(1);
    // Roles are compared exactly, so the capital letter alone makes this one unknown.
    bad_role["messages"][0]["role"] = "User";
    auto negative_version = transcript_json(1);
    negative_version["version"] = -1;

    struct Case {
        std::string text;
        std::string contains;
    };
    // An empty `contains` is found in any text, so those cases check only the kind and the prefix.
    // They cover Markdown, a byte order mark, text after the object and an array in place of the
    // object.
    for (const auto& c : {
             Case{"# Title\n\n---\n", ""},
             Case{"\xEF\xBB\xBF" + transcript_json(1).dump(), ""},
             Case{transcript_json(1).dump() + " x", ""},
             Case{without_exported_by.dump(), "missing field `exported_by`"},
             Case{without_exported_at.dump(), "missing field `exported_at`"},
             Case{bad_role.dump(), "unknown variant `User`"},
             Case{negative_version.dump(), "expected u32"},
             Case{R"({"version":1,"version":1})", "duplicate field `version`"},
             Case{"[]", ""},
         }) {
        const auto error = error_of([&] { storage::parse_transcript(c.text); });
        EXPECT_EQ(error.kind(), core::ErrorKind::InvalidInput);
        EXPECT_EQ(error.display().rfind(prefix, 0), 0u) << error.display();
        EXPECT_NE(error.display().find(c.contains), std::string::npos) << error.display();
    }
    // Positions point at the fault.
    EXPECT_NE(
        error_of([&] { storage::parse_transcript(bad_role.dump(2)); }).display().find("line "),
        std::string::npos);
    // White space before the object is fine.
    EXPECT_NO_THROW(storage::parse_transcript(" \t\r\n" + transcript_json(1).dump()));
    // A known key given twice inside a message is refused; unknown keys, even
    // repeated and even holding repeats of their own, are skipped.
    std::string doubled = transcript_json(1).dump();
    // Puts a second content key in front of the role of the first message, so that message names
    // its content twice.
    doubled.replace(doubled.find("\"role\""), 0, R"("content":"x",)");
    EXPECT_NE(error_of([&] { storage::parse_transcript(doubled); })
                  .display()
                  .find("duplicate field `content`"),
              std::string::npos);
    std::string extra = transcript_json(1).dump();
    // Position 1 is just behind the opening brace, so the repeated unknown key lands at the top
    // level of the document.
    extra.insert(1, R"("note":1,"note":{"a":1,"a":2},)");
    EXPECT_EQ(storage::parse_transcript(extra).title, transcript_json(1)["title"]);
}

TEST_F(Transcripts, ImportChecksVersionTitleAndMessagesBeforeStoringAnything) {
    auto version_2 = transcript_json(1);
    version_2["version"] = 2;
    auto version_0 = transcript_json(1);
    version_0["version"] = 0;
    auto blank_third = transcript_json(5);
    // Index 2 is the third message; errors count messages from 1, so the text below says "message
    // 3".
    blank_third["messages"][2]["content"] = " \n\t";
    auto long_message = transcript_json(2);
    // One character above the limit of 32000.
    long_message["messages"][1]["content"] = repeat("a", 32001);

    struct Case {
        Json doc;
        core::ErrorKind kind;
        std::string display;
    };
    // The version has to match exactly: 0 is refused like 2. A fault in a message keeps its own
    // full text behind the message number, which is why "invalid input:" appears twice in those
    // cases.
    for (const auto& c : {
             Case{version_2, core::ErrorKind::Unsupported,
                  "unsupported: this transcript is version 2, and this build of Sorvanel reads up "
                  "to version 1"},
             Case{version_0, core::ErrorKind::Unsupported,
                  "unsupported: this transcript is version 0, and this build of Sorvanel reads up "
                  "to version 1"},
             Case{transcript_json(1, "   "), core::ErrorKind::InvalidInput,
                  "invalid input: title must not be empty"},
             Case{transcript_json(0), core::ErrorKind::InvalidInput,
                  "invalid input: this transcript contains no messages"},
             Case{transcript_json(10'001), core::ErrorKind::InvalidInput,
                  "invalid input: a transcript may contain at most 10000 messages, and this one "
                  "has more"},
             Case{blank_third, core::ErrorKind::InvalidInput,
                  "invalid input: message 3: invalid input: message must not be empty"},
             Case{long_message, core::ErrorKind::InvalidInput,
                  "invalid input: message 2: invalid input: message must be at most 32000 "
                  "characters"},
         }) {
        // Parsing and importing run together, so a case holds whichever of the two steps refuses
        // the document.
        const auto error = error_of(
            [&] { storage::import_transcript(*m_db, storage::parse_transcript(c.doc.dump())); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.display(), c.display);
    }
    // Checked once after all the cases, since not one of them may leave a row behind.
    EXPECT_EQ(count("conversations"), 0);
    EXPECT_EQ(count("messages"), 0);
}

TEST_F(Transcripts, TenThousandMessagesAreImported) {
    // Exactly the limit, where one more is refused above. Count and highest number are both 10000,
    // so the numbering reaches the last message.
    const auto imported = storage::import_transcript(
        *m_db, storage::parse_transcript(transcript_json(10'000).dump()));
    EXPECT_EQ(count("messages"), 10'000);
    EXPECT_EQ(query_integer(*m_db, fmt::format("SELECT max(seq) FROM messages WHERE "
                                               "conversation_id = '{}'",
                                               imported.id)),
              10'000);
}

TEST_F(Transcripts, AnInvalidMessageLateInTheFileLeavesNoConversation) {
    auto doc = transcript_json(10'000);
    // Index 8999 is message 9000. A fault this late shows that an import cannot keep the messages
    // in front of it.
    doc["messages"][8999]["content"] = "";
    const auto error =
        error_of([&] { storage::import_transcript(*m_db, storage::parse_transcript(doc.dump())); });
    EXPECT_EQ(error.display(),
              "invalid input: message 9000: invalid input: message must not be empty");
    EXPECT_EQ(count("conversations"), 0);
    EXPECT_EQ(count("messages"), 0);
}

TEST_F(Transcripts, ADatabaseFailurePartWayLeavesNoHalfImportedConversation) {
    // The fault comes from the database, so no check beforehand can catch it. In SQLite, ABORT
    // undoes only the failing statement, so the empty tables below depend on the import rolling
    // back its own transaction.
    execute(*m_db,
            "CREATE TRIGGER refuse_9000 BEFORE INSERT ON messages WHEN NEW.seq = 9000 "
            "BEGIN SELECT RAISE(ABORT, 'the disk went away'); END;");
    const auto error = error_of([&] {
        storage::import_transcript(*m_db,
                                   storage::parse_transcript(transcript_json(10'000).dump()));
    });
    EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
    EXPECT_NE(error.display().find("the disk went away"), std::string::npos);
    EXPECT_EQ(count("conversations"), 0);
    EXPECT_EQ(count("messages"), 0);
}

TEST_F(Transcripts, ReadsGoOnAndWritesWaitWhileAnImportIsOpen) {
    using namespace std::chrono_literals;
    const auto earlier = storage::create_conversation(*m_db, "Earlier");
    // Declared before the futures, so it is destroyed after them. The destructor of a future from
    // std::async waits for its task, which may still be using the latches.
    PausedImport pause(*m_db, "message 5");
    std::future<void> import = std::async(std::launch::async, [&] {
        storage::import_transcript(*m_db, storage::parse_transcript(transcript_json(50).dump()));
    });
    // From here until `released` is counted down, the test must not return early: the import would
    // wait for ever, and the destructor of its future with it. That is why the checks in between
    // are EXPECT or are saved for later.
    pause.paused.wait();

    // A read does not wait for the import, and sees the database as it was.
    auto read = std::async(std::launch::async, [&] { return count("conversations"); });
    // Stored and checked only after the release. The long timeout is there for slow machines; a
    // read that is not held up finishes at once.
    const bool read_went_on = read.wait_for(10s) == std::future_status::ready;
    // A write waits for the import to end rather than failing.
    auto write = std::async(std::launch::async, [&] {
        return storage::append_message(*m_db, earlier.id, core::Role::User, "later");
    });
    // Still waiting after 200 ms counts as blocked. The task runs on its own thread by
    // std::launch::async; a deferred task would report another status.
    EXPECT_EQ(write.wait_for(200ms), std::future_status::timeout);
    pause.released.count_down();

    EXPECT_NO_THROW(import.get());
    EXPECT_TRUE(read_went_on);
    // Only "Earlier" is visible to the read, although the import was already under way.
    EXPECT_EQ(read.get(), 1);
    EXPECT_NO_THROW(write.get());
    EXPECT_EQ(count("conversations"), 2);
    // The 50 imported messages and the one that had to wait.
    EXPECT_EQ(count("messages"), 51);
}

TEST_F(Transcripts, ParseStopsAtTheMessageLimitAndReadsTheWholeText) {
    // Past the limit, no message is read: these hold nothing a message may.
    Json many = transcript_json(1);
    // Bare numbers are no messages, yet the expected error speaks of the count, so the limit is
    // reported ahead of what the entries hold.
    many["messages"] = Json::array();
    for (int i = 0; i < 200'000; ++i) many["messages"].push_back(i);
    // What follows the first message too many is not even read: a broken
    // tail changes nothing.
    std::string text = many.dump();
    // The searched text is 7 characters long, so the broken part goes in right behind the number
    // 10001. Counting from 0, that is entry 10002, one past the first entry too many.
    text.insert(text.find(",10001,") + 7, "{{{ not json");
    EXPECT_EQ(error_of([&] { storage::parse_transcript(text); }).display(),
              "invalid input: a transcript may contain at most 10000 messages, and this one has "
              "more");
    // Text after a NUL byte is text after the transcript.
    const auto trailing = error_of(
        [&] { storage::parse_transcript(transcript_json(1).dump() + '\0' + " not json"); });
    EXPECT_EQ(trailing.kind(), core::ErrorKind::InvalidInput);
    EXPECT_NE(trailing.display().find("trailing characters"), std::string::npos);
    // A deep value in a key the reader skips is still refused, and nothing crashes.
    std::string deep = transcript_json(1).dump();
    // Inserted back to front at the same place: first the value with its comma, then the key
    // before it. The result is a "note" of 100,000 nested arrays in front of the ordinary keys.
    deep.insert(1, std::string(100'000, '[') + std::string(100'000, ']') + ",");
    deep.insert(1, "\"note\":");
    EXPECT_NE(error_of([&] { storage::parse_transcript(deep); }).display().find("recursion limit"),
              std::string::npos);
}

TEST_F(Transcripts, FileIsCheckedForPathSizeAndEncodingFirst) {
    const auto folder = m_folder / "sub";
    std::filesystem::create_directory(folder);
    const auto valid = m_folder / "ok.json";
    write_file(valid, transcript_json(1).dump());
    const auto invalid_utf8 = m_folder / "latin1.json";
    // In Latin-1 this byte is "é"; in UTF-8 it opens a sequence of three bytes, and the quote
    // after it cannot continue one.
    write_file(invalid_utf8, "{\"title\": \"caf\xE9\"}");
    const auto too_large = m_folder / "large.json";
    // One byte over the limit. Blanks will do, because reading a file does not parse it.
    write_file(too_large, std::string(storage::kMaxTranscriptBytes + 1, ' '));
    // The detour through a folder that does not exist stays in the path, so the error has to quote
    // the path as it was given.
    const auto missing = (m_folder / "nothing" / ".." / "missing.json").string();

    struct Case {
        std::string path;
        core::ErrorKind kind;
        std::string display;
    };
    // Relative paths are refused for their form, even if a file of that name exists. A folder and
    // a device both exist but are not regular files, so each gets the "is not a file" text and not
    // an opening error.
    for (const auto& c : {
             Case{"ok.json", core::ErrorKind::InvalidInput,
                  "invalid input: a file is opened by its full path"},
             Case{"./sub/../ok.json", core::ErrorKind::InvalidInput,
                  "invalid input: a file is opened by its full path"},
             Case{missing, core::ErrorKind::InvalidInput,
                  "invalid input: " + missing +
                      " cannot be opened: No such file or directory (os error 2)"},
             Case{(folder / ".").string(), core::ErrorKind::InvalidInput,
                  "invalid input: " + folder.string() + " is not a file"},
             Case{"/dev/null", core::ErrorKind::InvalidInput,
                  "invalid input: /dev/null is not a file"},
             Case{too_large.string(), core::ErrorKind::InvalidInput,
                  "invalid input: that file is 33554433 bytes, and Sorvanel reads up to "
                  "33554432 bytes here"},
             Case{invalid_utf8.string(), core::ErrorKind::InvalidInput,
                  "invalid input: that file is not text: stream did not contain valid UTF-8"},
         }) {
        const auto error = error_of([&] { storage::read_transcript_file(c.path); });
        EXPECT_EQ(error.kind(), c.kind) << c.path;
        EXPECT_EQ(error.display(), c.display);
    }

    EXPECT_EQ(storage::read_transcript_file(valid.string()), transcript_json(1).dump());
    // Cuts the file by a single byte to exactly 33554432, which must be accepted: the limit is
    // inclusive.
    std::filesystem::resize_file(too_large, storage::kMaxTranscriptBytes);
    EXPECT_EQ(storage::read_transcript_file(too_large.string()).size(),
              storage::kMaxTranscriptBytes);
    // Reading a file, whether it succeeds or not, stores nothing; only an import does.
    EXPECT_EQ(count("conversations"), 0);
}
