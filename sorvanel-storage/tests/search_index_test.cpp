// The trigram index only narrows which messages are read; the answer must be
// the one the plain scan gives, for every query, on a generated corpus full of
// the cases where the two could part: case folding beyond ASCII, LIKE's
// escape characters, quotes of the index's query syntax and texts too short
// to have a trigram.

#include "scratch_database.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
namespace slog = sorvanel::core::log;
using storage::SearchPlan;
using storage::testing::query_integer;
using storage::testing::run_sql;
using storage::testing::ScratchFolder;

namespace {

const std::vector<std::string> kWords = {
    "Hello",    "hello",         "HELLO",      "world",
    "50%",      "5_0",           "a\\b",       "ab",
    "x",        "\u0130stanbul", "istanbul",   "\u212aelvin",
    "kelvin",   "stra\u00dfe",   "STRASSE",    "\u039f\u0394\u039f\u03a3",
    "quote\"d", "na\u00efve",    "NA\u00cfVE", "\U0001F600x",
    "zebra",    "zebrafish",     "the",        "The",
    "of",       "tab\there",     "caf\u00e9",  "CAF\u00c9",
    "rare-word"};

// Common enough that the index hands the search back to the scan.
constexpr std::string_view kEverywhere = "the ";

// Messages of random words, in conversations of random size and age.
void write_corpus(storage::Storage& db, unsigned seed, int conversations) {
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    for (int c = 0; c < conversations; ++c) {
        const auto conversation = storage::create_conversation(
            db, fmt::format("{} chat {}", kWords[pick(kWords.size())], c));
        auto locked = storage::lock(db);
        storage::Transaction transaction(locked.connection());
        const std::size_t messages = 1 + pick(20);
        for (std::size_t m = 1; m <= messages; ++m) {
            std::string text(kEverywhere);
            for (std::size_t w = 0, n = 1 + pick(30); w < n; ++w) {
                text += kWords[pick(kWords.size())];
                text += pick(4) == 0 ? "" : " ";
            }
            storage::Statement insert(locked.connection(),
                                      "INSERT INTO messages (id, conversation_id, seq, role, "
                                      "content, error_code, created_at) "
                                      "VALUES (?1, ?2, ?3, 'user', ?4, NULL, 1)");
            insert.bind_text(1, fmt::format("{}-{}", c, m))
                .bind_text(2, conversation.id)
                .bind_int(3, static_cast<std::int64_t>(m))
                .bind_text(4, text)
                .execute();
        }
        storage::Statement age(locked.connection(),
                               "UPDATE conversations SET updated_at = ?2 WHERE id = ?1");
        age.bind_text(1, conversation.id)
            .bind_int(2, static_cast<std::int64_t>(pick(500)))
            .execute();
        transaction.commit();
    }
}

void expect_same_answers(storage::Storage& db, const std::vector<std::string>& queries) {
    for (const auto& query : queries) {
        for (const std::optional<std::uint32_t> limit : {std::optional<std::uint32_t>{}, {200u}}) {
            EXPECT_EQ(storage::search_conversations(db, query, limit, SearchPlan::Best),
                      storage::search_conversations(db, query, limit, SearchPlan::Scan))
                << "query '" << query << "' limit " << limit.value_or(0);
        }
    }
}

}  // namespace

TEST(SearchIndex, AnswersExactlyAsTheScanOnAGeneratedCorpus) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("corpus seed {}", seed));
    ScratchFolder folder;
    auto db = storage::open(folder / "sorvanel.db");
    write_corpus(*db, seed, 250);
    // The rare words must reach the indexed path for this to test anything.
    EXPECT_LE(query_integer(*db,
                            "SELECT COUNT(*) FROM messages_search "
                            "WHERE messages_search MATCH '\"rare-word\"'"),
              2000);
    EXPECT_GT(query_integer(*db, "SELECT COUNT(*) FROM messages WHERE content LIKE '%the %'"),
              2000);

    expect_same_answers(
        *db, {// words, parts of words, and across a blank
              "rare-word", "zebra", "zebrafish", "ebraf", "hello wor", "lo w", "world",
              // shorter than a trigram
              "ab", "x", "\u00df", "5", "\U0001F600",
              // LIKE's own characters and the index's quote
              "50%", "0%", "%", "5_0", "_", "a\\b", "\\", "quote\"d", "\"", "e\"d",
              // ASCII case folds for LIKE; other letters do not
              "HELLO", "hElLo", "STRAsse", "stra\u00dfe", "STRASSE", "na\u00efve", "NA\u00cfVE",
              "na\u00cfve", "caf\u00c9", "\u0130STANBUL", "istanbul", "ISTANBUL", "\u212aelvin",
              "kelvin", "KELVIN", "\u03bf\u03b4\u03bf\u03c3", "\u039f\u0394\u039f\u03a3",
              // everywhere, and nowhere
              "the", "The ", "tab\there", "nowhere at all", "chat 1",
              // a NUL the index's query text would end at
              std::string("rare\0word", 9)});
}

TEST(SearchIndex, StaysInStepWithEveryChangeToTheMessages) {
    ScratchFolder folder;
    auto db = storage::open(folder / "sorvanel.db");
    const auto kept = storage::create_conversation(*db, "Kept");
    const auto dropped = storage::create_conversation(*db, "Dropped");
    storage::append_message(*db, dropped.id, core::Role::User, "walrus in a doomed chat");
    const auto first = storage::append_message(*db, kept.id, core::Role::User, "first walrus");
    storage::append_message(*db, kept.id, core::Role::Assistant, "a walrus answer");
    storage::testing::execute(*db, "DELETE FROM conversations WHERE id = '" + dropped.id + "'");
    // Removes both messages and stores the new text in place of the first.
    storage::replace_messages_from(*db, first.id, "first octopus");
    storage::append_message(*db, kept.id, core::Role::Assistant, "an answer about narwhals");
    storage::testing::execute(*db,
                              "UPDATE messages SET content = 'changed squid' "
                              "WHERE content = 'an answer about narwhals'");

    // The index's own check compares it with the messages it was built from.
    storage::testing::execute(
        *db, "INSERT INTO messages_search (messages_search) VALUES ('integrity-check')");
    for (const std::string gone : {"walrus", "narwhal"})
        EXPECT_TRUE(storage::search_conversations(*db, gone, std::nullopt).empty()) << gone;
    for (const std::string present : {"octopus", "squid"})
        EXPECT_EQ(storage::search_conversations(*db, present, std::nullopt).size(), 1u) << present;
}

TEST(SearchIndex, OpeningAnOlderFileIndexesItsMessagesAndSaysHowFar) {
    ScratchFolder folder;
    const auto file = folder / "sorvanel.db";
    std::string sql = std::string(storage::MIGRATIONS[0]) + std::string(storage::MIGRATIONS[1]) +
                      std::string(storage::MIGRATIONS[2]) +
                      "INSERT INTO conversations VALUES ('c1', 'Old chat', NULL, 10, 20);";
    for (int i = 1; i <= 25000; ++i)
        sql += fmt::format(
            "INSERT INTO messages VALUES ('m{0}', 'c1', {0}, 'user', "
            "'old message {0} {1}', NULL, 10);",
            i, i == 17000 ? "with a lone manatee" : "");
    run_sql(file, "BEGIN;" + sql + "PRAGMA user_version = 3; COMMIT;");
    slog::Capture capture;

    auto db = storage::open(file);

    const auto progress = capture.find("building the conversation search index");
    ASSERT_EQ(progress.size(), 3u);
    const auto field = [](const slog::Event& event, std::string_view name) {
        for (const auto& f : event.fields)
            if (f.name == name) return f.value;
        return std::string();
    };
    EXPECT_EQ(field(progress[0], "indexed"), "10000");
    EXPECT_EQ(field(progress[2], "indexed"), "25000");
    EXPECT_EQ(field(progress[2], "total"), "25000");
    const auto hits = storage::search_conversations(*db, "lone manatee", std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].excerpt, "old message 17000 with a lone manatee");
}
