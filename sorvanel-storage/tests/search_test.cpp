/*
 * Checks conversation search at two levels. The pure helpers for validating a query, clamping the
 * limit, building the LIKE pattern and cutting the excerpt are called directly, without a
 * database. The Search fixture opens a database in a scratch folder for each test, fills it with
 * conversations whose update times are set by hand, and runs the real search against it. Those
 * times decide the order of the hits, so the expected lists follow from the numbers passed in.
 */
#include "sorvanel/storage/search.hpp"

#include "scratch_database.hpp"

#include "sorvanel/storage/conversations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
using core::Role;
using storage::testing::execute;
using storage::testing::ScratchFolder;

namespace {

// Counts pieces, not bytes: 200 times "é" is 200 characters but 400 bytes of UTF-8, which lets the
// tests tell a character limit from a byte limit.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

const std::string kEllipsis = "\u2026";

class Search : public testing::Test {
protected:
    // Returns the conversation as it is stored at the end, so that it can be compared whole with
    // the one inside a search hit.
    core::Conversation conversation(const std::string& title, std::int64_t updated_at,
                                    const std::vector<std::string>& messages = {}) {
        const auto created = storage::create_conversation(*m_db, title);
        for (const auto& message : messages) {
            storage::append_message(*m_db, created.id, Role::User, message);
        }
        // Set after the messages are appended, so the given time stands whatever the appends did
        // to the row. The conversation must be read again afterwards, because `created` still
        // holds the old time.
        execute(*m_db, fmt::format("UPDATE conversations SET updated_at = {} WHERE id = '{}'",
                                   updated_at, created.id));
        return storage::get_conversation(*m_db, created.id);
    }

    // Keeps the order of the hits, so comparing with a list of titles checks order as well as
    // content. With no limit given, at most 50 titles come back.
    std::vector<std::string> titles_found(std::string_view query) {
        std::vector<std::string> titles;
        for (const auto& hit : storage::search_conversations(*m_db, query, std::nullopt)) {
            titles.push_back(hit.conversation.title);
        }
        return titles;
    }

    // Declared before m_db, so the folder is made first and destroyed last, after the fixture has
    // let go of the database inside it.
    ScratchFolder m_folder;
    std::shared_ptr<storage::Storage> m_db = storage::open(m_folder / "sorvanel.db");
};

}  // namespace

TEST(SearchQuery, IsTrimmedAndHoldsOneTo200Characters) {
    EXPECT_EQ(storage::validate_search_query("  \t word \u3000"), "word");
    const std::string longest = repeat("é", 200);
    // The two outer blanks would make 202 characters, so this passes only if trimming comes before
    // counting.
    EXPECT_EQ(storage::validate_search_query(" " + longest + " "), longest);

    struct Case {
        std::string query;
        std::string message;
    };
    // The first case holds only white space, including a no-break space, and must give the same
    // message as an empty query.
    for (const auto& c :
         {Case{" \t\n\u00a0", "invalid input: the search is empty"},
          Case{"", "invalid input: the search is empty"},
          Case{repeat("é", 201), "invalid input: a search may be at most 200 characters"}}) {
        try {
            storage::validate_search_query(c.query);
            ADD_FAILURE() << "accepted: " << c.query;
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.kind(), core::ErrorKind::InvalidInput);
            EXPECT_EQ(error.display(), c.message);
        }
    }
}

TEST(SearchQuery, LimitIsClampedInto1To200With50ByDefault) {
    EXPECT_EQ(storage::clamp_search_limit(std::nullopt), 50u);
    EXPECT_EQ(storage::clamp_search_limit(0), 1u);
    EXPECT_EQ(storage::clamp_search_limit(1), 1u);
    EXPECT_EQ(storage::clamp_search_limit(200), 200u);
    EXPECT_EQ(storage::clamp_search_limit(201), 200u);
    // This value is above the largest signed 32-bit number. A detour through a signed type could
    // turn it negative and clamp it to 1 instead of 200.
    EXPECT_EQ(storage::clamp_search_limit(4'000'000'000u), 200u);
}

TEST(SearchQuery, PatternEscapesBackslashFirstThenWildcards) {
    EXPECT_EQ(storage::like_pattern("plain"), "%plain%");
    EXPECT_EQ(storage::like_pattern("50%_a\\b"), "%50\\%\\_a\\\\b%");
    // The order matters here. The input is a backslash and a percent sign; escaping the percent
    // sign first would give two backslashes and a percent sign, and doubling the backslashes next
    // would give four, leaving the percent sign a live wildcard.
    EXPECT_EQ(storage::like_pattern("\\%"), "%\\\\\\%%");
}

TEST_F(Search, WildcardsAndTheEscapeCharacterMatchOnlyThemselves) {
    // Each special character has a neighbour that would be found too if it were not taken
    // literally: as a wildcard, the percent sign in "50%" would also match "now 500 off", and the
    // underscore in "e_c" would also match "snakeXcase".
    conversation("percent", 1, {"now 50% off"});
    conversation("digits", 2, {"now 500 off"});
    conversation("underscore", 3, {"snake_case"});
    conversation("letter", 4, {"snakeXcase"});
    conversation("backslash", 5, {"C:\\temp"});
    conversation("no backslash", 6, {"C:temp"});
    conversation("two backslashes", 7, {"C:\\\\temp"});

    EXPECT_EQ(titles_found("50%"), std::vector<std::string>{"percent"});
    EXPECT_EQ(titles_found("0% o"), std::vector<std::string>{"percent"});
    EXPECT_EQ(titles_found("e_c"), std::vector<std::string>{"underscore"});
    // The query is a colon, one backslash and a t. An unescaped backslash would merely escape the
    // t and find "C:temp"; the text with two backslashes has no t right after the first one.
    EXPECT_EQ(titles_found(":\\t"), std::vector<std::string>{"backslash"});
    EXPECT_EQ(titles_found("%"), std::vector<std::string>{"percent"});
    EXPECT_EQ(titles_found("_"), std::vector<std::string>{"underscore"});
}

TEST_F(Search, FoldsAsciiLettersOnly) {
    conversation("ascii", 1, {"HELLO there"});
    conversation("accented", 2, {"café ÉCLAIR"});

    EXPECT_EQ(titles_found("hello"), std::vector<std::string>{"ascii"});
    // C, A and F fold to lower case but "É" does not, so one accented letter is enough to lose the
    // match.
    EXPECT_EQ(titles_found("CAFÉ"), std::vector<std::string>{});
    EXPECT_EQ(titles_found("éclair"), std::vector<std::string>{});
    EXPECT_EQ(titles_found("ÉCLAIR"), std::vector<std::string>{"accented"});
}

TEST_F(Search, ExcerptAndTitleFlagFollowWhatMatched) {
    const auto by_title = conversation("Budget review", 3);
    const auto by_both = conversation("Budget plans", 2, {"nothing here", "the budget is tight"});
    const auto by_message =
        conversation("Holidays", 1, {"first budget note", "second budget note"});

    const auto hits = storage::search_conversations(*m_db, "  budget ", std::nullopt);
    ASSERT_EQ(hits.size(), 3u);
    // No message matched, so the title itself serves as the excerpt.
    EXPECT_EQ(hits[0], (storage::SearchHit{by_title, "Budget review", true}));
    // The excerpt comes from the matching message even though the title matched as well; the flag
    // still reports the title.
    EXPECT_EQ(hits[1], (storage::SearchHit{by_both, "the budget is tight", true}));
    // The message with the lowest sequence number gives the excerpt.
    EXPECT_EQ(hits[2], (storage::SearchHit{by_message, "first budget note", false}));

    EXPECT_TRUE(storage::search_conversations(*m_db, "absent", std::nullopt).empty());

    const auto json = storage::to_json(hits[2]);
    EXPECT_EQ(
        json.dump(),
        fmt::format(R"({{"conversation":{},"excerpt":"first budget note","matched_title":false}})",
                    core::to_json(by_message).dump()));
}

TEST_F(Search, MostRecentlyUpdatedComeFirstAndTheLimitCutsTheList) {
    // 210 matches are more than the upper limit of 200, so the clamp shows in the last check.
    // Topic i is updated at 1000 + i, which makes topic 209 the newest and topic 160 the fiftieth.
    for (int i = 0; i < 210; ++i) {
        conversation(fmt::format("topic {}", i), 1000 + i);
    }
    // The newest conversation of all, but it does not match, so it must neither lead the list nor
    // use up a place in it.
    conversation("elsewhere", 5000);

    const auto all = storage::search_conversations(*m_db, "topic", std::nullopt);
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all.front().conversation.title, "topic 209");
    EXPECT_EQ(all.back().conversation.title, "topic 160");
    EXPECT_EQ(storage::search_conversations(*m_db, "topic", 0).size(), 1u);
    EXPECT_EQ(storage::search_conversations(*m_db, "topic", 7).size(), 7u);
    EXPECT_EQ(storage::search_conversations(*m_db, "topic", 1000).size(), 200u);
}

struct ExcerptCase {
    std::string name;
    std::string message;
    std::string query;
    std::string excerpt;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ExcerptCase& c, std::ostream* os) { *os << c.name; }

class Excerpt : public testing::TestWithParam<ExcerptCase> {};

// The mark stands only on a side where text was cut off. For a match after 100 characters the
// window starts at 100 - 77 = 23, hence a leading mark; if 54 characters follow the match, all of
// them fit into the 77 allowed, hence no trailing one.
TEST_P(Excerpt, ShowsUpTo160CharactersAroundTheMatch) {
    EXPECT_EQ(storage::excerpt_around(GetParam().message, GetParam().query), GetParam().excerpt);
}

// With a 6-character query, half of the remaining window is 77 characters.
INSTANTIATE_TEST_SUITE_P(
    Windows, Excerpt,
    testing::Values(
        ExcerptCase{"ShortMessageHasNoMarks", "ein kurzer Text mit Nadel darin", "nadel",
                    "ein kurzer Text mit Nadel darin"},
        ExcerptCase{"MatchNearTheStart", repeat("ä", 77) + "NEEDLE" + repeat("ö", 200), "needle",
                    repeat("ä", 77) + "NEEDLE" + repeat("ö", 77) + kEllipsis},
        ExcerptCase{"MatchInTheMiddle", repeat("ä", 150) + "needle" + repeat("ö", 150), "needle",
                    kEllipsis + repeat("ä", 77) + "needle" + repeat("ö", 77) + kEllipsis},
        ExcerptCase{"MatchAtTheEnd", repeat("ä", 300) + "needle", "needle",
                    kEllipsis + repeat("ä", 77) + "needle"},
        ExcerptCase{"WindowReachingTheLastCharacterHasNoTrailingMark",
                    repeat("ä", 100) + "needle" + repeat("ö", 54), "needle",
                    kEllipsis + repeat("ä", 77) + "needle" + repeat("ö", 54)},
        ExcerptCase{"LongQueryStartsAtTheMatch", repeat("x", 10) + repeat("ü", 170),
                    repeat("ü", 160), kEllipsis + repeat("ü", 160) + kEllipsis},
        // LIKE finds "Σ" literally, but at the end of a word it lower-cases
        // to the final form "ς", while the query alone becomes "σ".
        ExcerptCase{"NoUnicodeMatchGivesTheUnmarkedStart", repeat("ß", 170) + " ΟΔΟΣ", "Σ",
                    repeat("ß", 160)},
        ExcerptCase{"LengthChangingCapitalsBeforeTheMatch",
                    repeat("\u0130", 100) + repeat("\u212a", 100) + "needle" + repeat("z", 100),
                    "needle",
                    // "İ" lower-cases to two characters, so the window starts
                    // 100 characters later than in the stored text.
                    kEllipsis + repeat("\u212a", 77) + "needle" + repeat("z", 77) + kEllipsis}),
    [](const testing::TestParamInfo<ExcerptCase>& info) { return info.param.name; });
