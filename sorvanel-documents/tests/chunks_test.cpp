// Token estimate, budget, splitting, selection and whole plans.

#include "sorvanel/documents/chunks.hpp"

#include "sorvanel/core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::documents::chunks {
namespace {

using core::json::Json;

// Repeats the whole piece, so a character of several bytes stays intact; n counts pieces, not
// bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(piece);
    return out;
}

// Leaves out index and token estimate, so the split tests can compare texts alone.
std::vector<std::string> texts_of(const std::vector<TextPart>& parts) {
    std::vector<std::string> out;
    out.reserve(parts.size());
    for (const auto& part : parts) out.push_back(part.text);
    return out;
}

// Tokens are the weight divided by four and rounded up: weight 4 gives 1 token and 5 gives 2. The
// weight goes by character, not by byte, so an emoji of four UTF-8 bytes weighs 2, like a Cyrillic
// letter of two.
TEST(TokenEstimate, WeighsAsciiOnceAndOtherCharactersTwice) {
    struct Case {
        std::string text;
        std::uint64_t weight;
        std::uint32_t tokens;
    };
    const std::vector<Case> cases = {
        {"", 0, 0},           {"a", 1, 1},       {"abcd", 4, 1},
        {"abcde", 5, 2},      {"\u00dfa", 3, 1}, {"\u0430\u0431\u0432", 6, 2},
        {"\U0001F600", 2, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_weight(c.text), c.weight) << c.text;
        EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
    }
}

TEST(TokenBudget, SplitsWhatIsLeftBetweenPartAndAnswer) {
    TaskInput input;
    input.name = "notes.txt";
    input.context_length = 4096;
    input.kind = TaskKind::Summarize;
    const TokenBudget summary = token_budget(input);
    EXPECT_EQ(summary.output_tokens, 768u);
    input.kind = TaskKind::Translate;
    input.input = "German";
    const TokenBudget translation = token_budget(input);
    // The sum is taken from the result itself, so the test does not depend on how long the fixed
    // prompt wording is.
    const std::uint32_t available = translation.input_tokens + translation.output_tokens;
    // A translation's part gets two fifths of the room, rounded down, and its answer the rest: of
    // 1,000 tokens, 400 and 600.
    EXPECT_EQ(translation.input_tokens, 2 * available / 5);
    // Summaries keep half of a small room for the answer.
    input.kind = TaskKind::Ask;
    // One token is less than the fixed prompt needs; both shares must then be 0 and not wrap
    // round. generate_part relies on this when it raises the answer limit to at least 1.
    input.context_length = 1;
    EXPECT_EQ(token_budget(input), (TokenBudget{0, 0}));
}

TEST(TokenBudget, LeavesRoomForTheReasoningAllowanceOfAnAlwaysReasoningModel) {
    TaskInput input;
    input.name = "notes.txt";
    input.context_length = 8192;
    const TokenBudget plain = token_budget(input);
    input.thinking = core::ThinkingMode::Always;
    const TokenBudget reasoning = token_budget(input);
    // Compares sums, so it fixes how much room reasoning takes in all, not how the loss is shared
    // between part and answer.
    EXPECT_EQ(plain.input_tokens + plain.output_tokens,
              reasoning.input_tokens + reasoning.output_tokens + core::kLowEffortAllowance);
    // An optional reasoner is never asked to reason by a document task.
    input.thinking = core::ThinkingMode::Optional;
    EXPECT_EQ(token_budget(input), plain);
}

// Blank text gives an empty list rather than one empty part; run_task turns that list into its
// error about a document without text.
TEST(SplitText, EmptyTextAndBlanksGiveNoParts) {
    EXPECT_TRUE(split_text("", 400).empty());
    EXPECT_TRUE(split_text(" \n\t\n ", 400).empty());
}

TEST(SplitText, TextOfExactlyTheLimitIsOneUntrimmedPart) {
    const std::string text = " " + repeat("a", 398) + " ";
    // A limit of 0 is raised to the smallest part weight, 400. The text weighs 1 + 398 + 1,
    // exactly that, so it comes back whole with its outer spaces, and 400 / 4 gives the 100
    // tokens.
    const auto parts = split_text(text, 0);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].text, text);
    EXPECT_EQ(parts[0].index, 1u);
    EXPECT_EQ(parts[0].estimated_tokens, 100u);
}

TEST(SplitText, PrefersParagraphsThenLinesThenCutsInsideALine) {
    // Two paragraphs of 200 and 199 weigh 401 with their separator.
    EXPECT_EQ(texts_of(split_text(repeat("a", 200) + "\n\n" + repeat("b", 199), 400)),
              (std::vector<std::string>{repeat("a", 200), repeat("b", 199)}));
    // One line of 1,000 letters: runs of 400, 400, 200.
    EXPECT_EQ(texts_of(split_text(repeat("x", 1000), 400)),
              (std::vector<std::string>{repeat("x", 400), repeat("x", 400), repeat("x", 200)}));
    // Cyrillic weighs 2: five runs of 200 letters.
    const auto cyrillic = split_text(repeat("\u0436", 1000), 400);
    ASSERT_EQ(cyrillic.size(), 5u);
    for (const auto& part : cyrillic) EXPECT_EQ(core::text::char_count(part.text), 200u);
    // A long paragraph of three lines after a short one.
    const std::string l1 = repeat("1", 150), l2 = repeat("2", 150), l3 = repeat("3", 150);
    // The short paragraph, the separator and the first line weigh 100 + 2 + 150 = 252, and another
    // 150 would pass 400. The other two lines weigh 301 with their line break and make the second
    // part.
    const std::string p1 = repeat("p", 100);
    EXPECT_EQ(texts_of(split_text(p1 + "\n\n" + l1 + "\n" + l2 + "\n" + l3, 400)),
              (std::vector<std::string>{p1 + "\n\n" + l1, l2 + "\n" + l3}));
}

// The limit of 100 is raised to 400 here too. The lines hold 890 characters, and 59 blank-line
// separators of 2 bring that to 1,008, which needs three parts; at a limit of 100 there would be
// more than ten.
TEST(SplitText, OneParagraphOfShortLinesIsPackedWithBlankLinesBetweenThem) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i) + " of text\n";
    const auto parts = split_text(text, 100);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].text.substr(0, 24), "line 0 of text\n\nline 1 o");
    EXPECT_LE(text_weight(parts[0].text), 400u);
}

TEST(SplitText, NumbersPartsWithoutGapsAndLosesNoWord) {
    std::string text;
    // The separators hold a line of spaces only, which must neither become a part nor upset the
    // numbering.
    for (int i = 0; i < 40; ++i)
        text += "Paragraph " + std::to_string(i) + " " + repeat("w ", 30) + "\n\n  \n\n";
    const auto parts = split_text(text, 300);
    // With fewer parts the checks on numbering and limits would show little, so the test stops
    // here.
    ASSERT_GT(parts.size(), 2u);
    std::string words;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].index, i + 1);
        // 400 and not the 300 asked for, since smaller limits are raised to it.
        EXPECT_LE(text_weight(parts[i].text), 400u);
        // Words are joined without separators on both sides, so differences in white space do not
        // matter, but a lost, repeated or reordered word does.
        for (auto w : core::text::split_words(parts[i].text)) words.append(w);
    }
    std::string expected;
    for (auto w : core::text::split_words(text)) expected.append(w);
    EXPECT_EQ(words, expected);
}

// 100 ASCII letters weigh 100, which is 25 tokens. As the parts are equal, the expected fractions
// are plain ratios of counts, such as 1 / 4.
std::vector<TextPart> equal_parts(std::size_t n) {
    std::vector<TextPart> parts;
    for (std::size_t i = 0; i < n; ++i) parts.push_back({repeat("a", 100), i + 1, 25});
    return parts;
}

// A question gets one part however many there are, while a summary takes up to 8, so 9 parts leave
// one out and the coverage turns partial. Comparing the dumped JSON also fixes the order of keys
// and the way fractions are printed, 8 / 9 as 0.8888889.
TEST(SelectParts, ChoosesByKindAndCount) {
    struct Case {
        TaskKind kind;
        std::size_t parts;
        std::size_t passes;
        std::string coverage;
    };
    const std::vector<Case> cases = {
        {TaskKind::Summarize, 0, 0, R"({"coverage":"complete","chunks":0})"},
        {TaskKind::Ask, 1, 1, R"({"coverage":"complete","chunks":1})"},
        {TaskKind::Ask, 4, 1,
         R"({"coverage":"partial","chunks_used":1,"chunks_total":4,"fraction":0.25})"},
        {TaskKind::Ask, 5, 1,
         R"({"coverage":"partial","chunks_used":1,"chunks_total":5,"fraction":0.2})"},
        {TaskKind::Summarize, 8, 8, R"({"coverage":"multi_pass","chunks":8})"},
        {TaskKind::Translate, 2, 2, R"({"coverage":"multi_pass","chunks":2})"},
        {TaskKind::Summarize, 9, 8,
         R"({"coverage":"partial","chunks_used":8,"chunks_total":9,"fraction":0.8888889})"},
    };
    for (const auto& c : cases) {
        const Selection selection = select_parts(c.kind, equal_parts(c.parts));
        EXPECT_EQ(selection.positions.size(), c.passes) << c.parts;
        // The chosen positions start at 0 and have no gaps, so whatever is left out comes from the
        // end of the document.
        for (std::size_t i = 0; i < selection.positions.size(); ++i)
            EXPECT_EQ(selection.positions[i], i);
        EXPECT_EQ(coverage_json(selection.coverage).dump(), c.coverage);
    }
    // A whole fraction must still be printed as 1.0, not as 1.
    EXPECT_EQ(coverage_json(PartialCoverage{1, 1, 1.0f}).dump(),
              R"({"coverage":"partial","chunks_used":1,"chunks_total":1,"fraction":1.0})");
    EXPECT_EQ(coverage_key(MultiPassCoverage{2}), "documents.coverage.multi_pass");
}

// A document of `paragraphs` paragraphs of about 600 ASCII characters.
std::string document(std::size_t paragraphs) {
    // The sentence has 45 characters, so a paragraph has 13 * 45 = 585 and its heading, 11 for a
    // one-digit number. One paragraph is thus 596 characters or 149 tokens, and five with their
    // separators are 2,988 or 747, the estimates in the plans below.
    std::string text;
    for (std::size_t i = 0; i < paragraphs; ++i) {
        if (i > 0) text += "\n\n";
        text += "Section " + std::to_string(i + 1) + ". " +
                repeat("The quick brown fox jumps over the lazy dog. ", 13);
    }
    return text;
}

// Compares whole plans as text, so a change in the budget, the splitting or the JSON shows up
// here. The fraction goes by the amount of text, not by the number of parts: the first of five
// parts covers 0.23474708 of the document, where counting would give 0.2. Chunks and passes differ
// when parts are left out, as with 10 chunks and 8 passes.
TEST(Plan, GoldenPlansForSeveralSizesAndContexts) {
    struct Case {
        std::size_t paragraphs;
        std::uint32_t context;
        TaskKind kind;
        std::string plan;
    };
    const std::vector<Case> cases = {
        {1, 4096, TaskKind::Summarize,
         R"({"document_id":"doc-1","task":"summarize","context_length":4096,"estimated_tokens":149,"chunk_count":1,"passes":1,"coverage":{"coverage":"complete","chunks":1},"coverage_key":"documents.coverage.complete","document_truncated":false})"},
        {30, 4096, TaskKind::Summarize,
         R"({"document_id":"doc-1","task":"summarize","context_length":4096,"estimated_tokens":4490,"chunk_count":2,"passes":2,"coverage":{"coverage":"multi_pass","chunks":2},"coverage_key":"documents.coverage.multi_pass","document_truncated":false})"},
        {30, 2048, TaskKind::Translate,
         R"({"document_id":"doc-1","task":"translate","context_length":2048,"estimated_tokens":4490,"chunk_count":8,"passes":8,"coverage":{"coverage":"multi_pass","chunks":8},"coverage_key":"documents.coverage.multi_pass","document_truncated":false})"},
        {30, 32768, TaskKind::Summarize,
         R"({"document_id":"doc-1","task":"summarize","context_length":32768,"estimated_tokens":4490,"chunk_count":1,"passes":1,"coverage":{"coverage":"complete","chunks":1},"coverage_key":"documents.coverage.complete","document_truncated":false})"},
        {200, 8192, TaskKind::Summarize,
         R"({"document_id":"doc-1","task":"summarize","context_length":8192,"estimated_tokens":29973,"chunk_count":5,"passes":5,"coverage":{"coverage":"multi_pass","chunks":5},"coverage_key":"documents.coverage.multi_pass","document_truncated":false})"},
        {200, 8192, TaskKind::Ask,
         R"({"document_id":"doc-1","task":"ask","context_length":8192,"estimated_tokens":29973,"chunk_count":5,"passes":1,"coverage":{"coverage":"partial","chunks_used":1,"chunks_total":5,"fraction":0.23474708},"coverage_key":"documents.coverage.partial","document_truncated":false})"},
        {5, 512, TaskKind::Summarize,
         R"({"document_id":"doc-1","task":"summarize","context_length":512,"estimated_tokens":747,"chunk_count":10,"passes":8,"coverage":{"coverage":"partial","chunks_used":8,"chunks_total":10,"fraction":0.8},"coverage_key":"documents.coverage.partial","document_truncated":false})"},
    };
    for (const auto& c : cases) {
        // The question or target language is left unset even for Ask and Translate: a plan can be
        // made before the user has typed one, while run_task insists on it.
        TaskInput input;
        input.name = "report.txt";
        input.text = document(c.paragraphs);
        input.context_length = c.context;
        input.kind = c.kind;
        const Json plan = plan_json(plan_task(input, "doc-1", estimate_tokens(input.text), false));
        EXPECT_EQ(plan.dump(), c.plan) << c.paragraphs << " paragraphs, context " << c.context;
    }
}

}  // namespace
}  // namespace sorvanel::documents::chunks
