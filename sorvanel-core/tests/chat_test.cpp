/*
 * Checks the chat rules of the core library: title, role, message and prompt validation, automatic
 * titles, history fitting and the JSON text of records. Accepting tests compare the returned
 * value, since validation hands back the text to use, while refusing tests pass a lambda to
 * error_of and compare the kind or exact message of the caught error. Long inputs are built from
 * repeated pieces so that lengths sit exactly at a limit or one beyond it. The tests share no
 * state and can run in any order.
 */
#include "sorvanel/core/chat.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace core = sorvanel::core;
namespace chat = sorvanel::core::chat;
using core::CoreError;
using core::ErrorKind;

namespace {

// The count is in pieces, not bytes: 32000 copies of a three-byte character give 96000 bytes. Zero
// copies give an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(piece);
    return out;
}

// Runs the callable and hands back a copy of the CoreError it throws. When nothing is thrown it
// records a failure and returns a Runtime error, so the caller can go on to its own checks.
// Exceptions of another type are not caught here and end the test through the framework.
template <class F>
CoreError error_of(F&& f) {
    try {
        f();
    } catch (const CoreError& e) {
        return e;
    }
    ADD_FAILURE() << "no error was thrown";
    return CoreError::runtime("none");
}

// Builds a message whose cost in the history tests depends on its length alone. The ids are the
// same each time, so tests that look at which messages survive overwrite the id with an index.
core::Message message_of(std::size_t chars) {
    core::Message m;
    m.id = "m";
    m.conversation_id = "c";
    m.content = repeat("x", chars);
    return m;
}

}  // namespace

TEST(ChatTitle, AcceptsTwoHundredCharactersAfterTrimmingAndRefusesMore) {
    // The raw text has 2 + 200 + 1 = 203 characters, so it passes only if blanks are trimmed
    // before the length is counted.
    EXPECT_EQ(chat::validate_title("  " + repeat("t", 200) + "\n"), repeat("t", 200));
    const auto e = error_of([] { chat::validate_title(repeat("t", 201)); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.message(), "title must be at most 200 characters");
    EXPECT_STREQ(e.what(), "invalid input: title must be at most 200 characters");
}

TEST(ChatTitle, RefusesAllBlankTitle) {
    // U+3000 is the ideographic space: trimming has to know Unicode blanks, not just the ASCII
    // ones, or this title would count as one character long.
    const auto e = error_of([] { chat::validate_title(" \t\u3000\n"); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.message(), "title must not be empty");
}

TEST(ChatMessage, CountsCharactersNotBytes) {
    // U+20AC takes three bytes in UTF-8.
    const std::string ok = repeat("\u20AC", 32000);
    // 32000 characters are 96000 bytes here, so a limit taken from the byte size would refuse this
    // text. The two outer blanks are not counted and are missing from the result.
    EXPECT_EQ(chat::validate_message(" " + ok + " "), ok);
    const auto e = error_of([] { chat::validate_message(repeat("\u20AC", 32001)); });
    EXPECT_EQ(e.message(), "message must be at most 32000 characters");
    // U+00A0, the no-break space, counts as blank too, so nothing is left after trimming.
    EXPECT_EQ(error_of([] { chat::validate_message("\u00A0 "); }).message(),
              "message must not be empty");
}

TEST(ChatRole, AcceptsOnlyTheExactLowerCaseWords) {
    EXPECT_EQ(chat::parse_role("system"), core::Role::System);
    EXPECT_EQ(chat::parse_role("user"), core::Role::User);
    EXPECT_EQ(chat::parse_role("assistant"), core::Role::Assistant);
    // Near misses: other case, a blank on either side, and the empty string. Roles are matched
    // without trimming, unlike titles and messages. The loop variable is a std::string so that it
    // can be appended to the expected message.
    for (std::string bad : {"User", "ASSISTANT", " user", "user ", ""}) {
        const auto e = error_of([&] { chat::parse_role(bad); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), "unknown role: " + bad);
    }
    EXPECT_EQ(core::role_word(core::Role::Assistant), "assistant");
}

TEST(ChatTakeChars, ReturnsWholeCharactersOnly) {
    EXPECT_EQ(chat::take_chars("short", 10), "short");
    // The four characters take 2 + 2 + 2 + 4 = 10 bytes. Cutting after four bytes would return
    // just the first two letters.
    EXPECT_EQ(chat::take_chars("\u00E4\u00F6\u00FC\U0001F600x", 4), "\u00E4\u00F6\u00FC\U0001F600");
    EXPECT_EQ(chat::take_chars("abc", 0), "");
}

TEST(ChatNewMessage, BuildsTrimmedMessageWithFreshId) {
    const auto m = chat::new_message("conv", core::Role::User, "  hello \n", 1700000000);
    // The id has the text form of a version 4 UUID: 36 characters, with the version digit at index
    // 14, after 8 + 1 + 4 + 1 characters.
    EXPECT_EQ(m.id.size(), 36u);
    EXPECT_EQ(m.id[14], '4');
    EXPECT_EQ(m.conversation_id, "conv");
    EXPECT_EQ(m.role, core::Role::User);
    EXPECT_EQ(m.content, "hello");
    EXPECT_EQ(m.created_at, 1700000000);
    EXPECT_FALSE(m.error_code.has_value());
    EXPECT_NE(chat::new_message("conv", core::Role::User, "x", 0).id, m.id);
}

TEST(ChatNewMessage, RefusesBlankContent) {
    const auto e = error_of([] { chat::new_message("conv", core::Role::Assistant, "   ", 0); });
    EXPECT_EQ(e.message(), "message must not be empty");
}

// Two ids are made at the same time, so the id source must work from several threads without
// handing out duplicates.
TEST(ChatNewMessage, MakesDistinctIdsFromTwoThreads) {
    std::string a, b;
    std::thread t([&] { a = chat::new_message("c", core::Role::User, "x", 0).id; });
    b = chat::new_message("c", core::Role::User, "y", 0).id;
    // The join has to come before the comparison: the other thread writes a, and reading it
    // earlier would be a data race.
    t.join();
    EXPECT_NE(a, b);
}

TEST(ChatJson, WritesRecordsInFieldOrderWithNulls) {
    // The values fill the fields in declaration order, so reordering the fields of the struct
    // changes what this line means.
    core::Conversation c{"id-1", "New chat", std::nullopt, 10, 20};
    EXPECT_EQ(
        core::json::dump_compact(core::to_json(c)),
        R"({"id":"id-1","title":"New chat","model_id":null,"created_at":10,"updated_at":20})");
    c.model_id = "m";
    EXPECT_EQ(core::to_json(c)["model_id"], "m");
    core::Message m{"m-1", "id-1", core::Role::Assistant, "hi", 30, std::nullopt};
    EXPECT_EQ(
        core::json::dump_compact(core::to_json(m)),
        R"({"id":"m-1","conversation_id":"id-1","role":"assistant","content":"hi","created_at":30,"error_code":null})");
}

TEST(ChatInvalidInputFrom, KeepsTheDisplayText) {
    // The text of a standard exception becomes the bare message. The kind prefix appears in what()
    // and is not part of message().
    const auto e =
        core::invalid_input_from(std::runtime_error("missing field `id` at line 1 column 2"));
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.message(), "missing field `id` at line 1 column 2");
}

TEST(ChatInferRequest, ClampsTokensAndTemperature) {
    // Both numbers lie below their range and are raised to its lower end, 1 token and temperature
    // 0, rather than refused.
    chat::InferRequest r{"hi", std::nullopt, 0u, -1.0f};
    auto v = chat::validate_infer_request(r);
    EXPECT_EQ(v.max_tokens, 1u);
    EXPECT_EQ(v.temperature, 0.0f);
    r.max_tokens = 5000;
    r.temperature = 3.5f;
    v = chat::validate_infer_request(r);
    EXPECT_EQ(v.max_tokens, 4096u);
    EXPECT_EQ(v.temperature, 2.0f);
    // Absent values stay absent: validation clamps what is given and fills in no default, so the
    // caller can still tell that nothing was chosen.
    r.max_tokens.reset();
    r.temperature.reset();
    v = chat::validate_infer_request(r);
    EXPECT_FALSE(v.max_tokens.has_value());
    EXPECT_FALSE(v.temperature.has_value());
}

TEST(ChatInferRequest, CountsPromptLimitUntrimmed) {
    // The raw prompt has 2 + 24000 + 1 = 24003 characters. Trimmed it would be exactly 24000 and
    // pass, so the error shows that outer blanks count towards the limit.
    chat::InferRequest r{"  " + repeat("p", 24000) + " ", std::nullopt, std::nullopt, std::nullopt};
    const auto e = error_of([&] { chat::validate_infer_request(r); });
    EXPECT_EQ(e.message(), "prompt must be at most 24000 characters");
    // Prompt and system text both sit at their limit and pass together: each has its own limit of
    // 24000, and the lengths are not added up.
    r.prompt = repeat("p", 24000);
    r.system = repeat("s", 24000);
    const auto v = chat::validate_infer_request(r);
    EXPECT_EQ(v.system->size(), 24000u);
    r.system = repeat("s", 24001);
    EXPECT_EQ(error_of([&] { chat::validate_infer_request(r); }).message(),
              "system prompt is too long");
}

TEST(ChatInferRequest, ChecksInOrderAndKeepsTextsUntrimmed) {
    // A blank prompt is refused before the over-long system text is looked at.
    chat::InferRequest r{" \n", repeat("s", 30000), std::nullopt, std::nullopt};
    EXPECT_EQ(error_of([&] { chat::validate_infer_request(r); }).message(),
              "prompt must not be empty");
    // Outer blanks come back unchanged in both texts. Trimming serves the blank check alone,
    // unlike in validate_message, which returns the trimmed text.
    r = {"  ask  ", std::string(" sys "), std::nullopt, std::nullopt};
    const auto v = chat::validate_infer_request(r);
    EXPECT_EQ(v.prompt, "  ask  ");
    EXPECT_EQ(v.system, " sys ");
}

TEST(ChatTitleFromMessage, JoinsWordsWithSingleBlanks) {
    // A run of mixed blanks, here a line feed and a tab, becomes one blank, and blanks at the ends
    // vanish.
    EXPECT_EQ(chat::title_from_message("  hello\n\tworld  "), "hello world");
    EXPECT_EQ(chat::title_from_message(""), "New chat");
    EXPECT_EQ(chat::title_from_message(" \u3000\n"), "New chat");
}

TEST(ChatTitleFromMessage, CutsAtFortyEightCharactersWithEllipsis) {
    const std::string exact = repeat("a", 48);
    EXPECT_EQ(chat::title_from_message(exact), exact);
    // The ellipsis comes on top of the 48 kept characters, so a cut title can be 49 characters
    // long.
    EXPECT_EQ(chat::title_from_message(repeat("b", 49)), repeat("b", 48) + "\u2026");
    // The 48th character is the blank between two words: 47 characters and "…".
    const std::string text = repeat("c", 47) + " " + repeat("d", 10);
    const auto title = chat::title_from_message(text);
    EXPECT_EQ(title, repeat("c", 47) + "\u2026");
    EXPECT_EQ(core::text::char_count(title), 48u);
    // Two-byte characters show that the cut counts characters. The longest result, 48 + 1 = 49,
    // stays far below the title limit of 200, so an automatic title passes validate_title
    // unchanged.
    const auto longest = chat::title_from_message(repeat("\u00E9", 100));
    EXPECT_EQ(core::text::char_count(longest), 49u);
    EXPECT_EQ(chat::validate_title(longest), longest);
}

TEST(ChatSplitWords, NeverGivesEmptyWords) {
    // The leading no-break space and the double blank would each yield an empty word if the text
    // were split at single separators.
    const auto words = chat::split_words("\u00A0one  two\n");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], "one");
    EXPECT_EQ(words[1], "two");
    EXPECT_TRUE(chat::split_words("   ").empty());
}

TEST(ChatFitHistory, EmptyHistoryKeepsNothing) {
    const auto fit = chat::fit_history({}, std::nullopt, 4096, 1024);
    EXPECT_TRUE(fit.kept.empty());
    EXPECT_EQ(fit.dropped, 0u);
}

// Here the reserve of 500 exceeds the context of 100. The budget must not wrap around to a huge
// unsigned number, which would keep all three messages. The newest one is kept even without room,
// so the model still gets the current question.
TEST(ChatFitHistory, ContextSmallerThanReserveKeepsOnlyTheNewest) {
    std::vector<core::Message> messages;
    for (int i = 0; i < 3; ++i) {
        messages.push_back(message_of(10));
        messages.back().id = std::to_string(i);
    }
    const auto fit = chat::fit_history(messages, std::string("system"), 100, 500);
    ASSERT_EQ(fit.kept.size(), 1u);
    EXPECT_EQ(fit.kept[0].id, "2");
    EXPECT_EQ(fit.dropped, 2u);
}

TEST(ChatFitHistory, TenShortMessagesInBudgetOfThirty) {
    std::vector<core::Message> messages;
    for (int i = 0; i < 10; ++i) {
        messages.push_back(message_of(10));  // cost 10/2 + 4 = 9
        messages.back().id = std::to_string(i);
    }
    // Budget 30 = 94 − 0 − 0 − 64.
    const auto fit = chat::fit_history(messages, std::nullopt, 94, 0);
    // Three messages cost 27 and fit into 30, a fourth would make 36. The kept ones stay in order
    // from oldest to newest.
    ASSERT_EQ(fit.kept.size(), 3u);
    EXPECT_EQ(fit.kept[0].id, "7");
    EXPECT_EQ(fit.kept[2].id, "9");
    EXPECT_EQ(fit.dropped, 7u);
}

TEST(ChatFitHistory, StopsAtFirstMessageThatDoesNotFit) {
    // Costs oldest to newest 5, 30, 20, 15 (characters 2, 52, 32, 22).
    std::vector<core::Message> messages = {message_of(2), message_of(52), message_of(32),
                                           message_of(22)};
    for (std::size_t i = 0; i < messages.size(); ++i) messages[i].id = std::to_string(i);
    const std::optional<std::string> system = repeat("s", 64);        // cost 32
    const auto fit = chat::fit_history(messages, system, 1000, 864);  // 1000 − 864 − 32 − 64 = 40
    // From the newest backwards, 15 + 20 = 35 fits into 40, and adding 30 gives 65, which does
    // not. The oldest message costs 5 and would fill the budget exactly, but it is dropped as
    // well, so the kept history has no gap.
    ASSERT_EQ(fit.kept.size(), 2u);
    EXPECT_EQ(fit.kept[0].id, "2");
    EXPECT_EQ(fit.kept[1].id, "3");
    EXPECT_EQ(fit.dropped, 2u);
}

TEST(ChatFitHistory, SumEqualToBudgetStillFits) {
    std::vector<core::Message> messages = {message_of(32), message_of(22)};  // 20 + 15 = 35
    const auto fit = chat::fit_history(messages, std::nullopt, 99, 0);       // budget 35
    EXPECT_EQ(fit.kept.size(), 2u);
    EXPECT_EQ(fit.dropped, 0u);
    // One unit less is enough to lose the older message: 15 fits into 34, but 15 + 20 = 35 does
    // not.
    const auto tighter = chat::fit_history(messages, std::nullopt, 98, 0);  // budget 34
    EXPECT_EQ(tighter.kept.size(), 1u);
    EXPECT_EQ(tighter.dropped, 1u);
}
