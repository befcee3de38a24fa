#include "sorvanel/agent/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::agent::plan {
namespace {

using Extensions = std::vector<std::string>;

// "config" is a type word, also inside parse_config.
const Extensions kConfig{"conf", "env", "ini", "json", "toml", "yaml", "yml"};

constexpr const char* kNoTerm =
    "No search term could be worked out from that question. Name a function, a file, or put a "
    "phrase in quotes.";

std::string guessed(const std::string& term) {
    return "No exact term was given, so this searched for \u201C" + term +
           "\u201D. Naming a function, a file or a phrase in quotes finds more.";
}
std::string quoted(const std::string& term) {
    return "Searching file contents for \u201C" + term + "\u201D.";
}
std::string identifier(const std::string& term) {
    return "Searching file contents for `" + term + "`.";
}

struct PlanCase {
    const char* name;
    std::string question;
    Extensions extensions;
    std::string content;
    bool exact;
    std::string explanation;
};

class Planner : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Planner, TurnsTheQuestionIntoAQuery) {
    const PlanCase& c = GetParam();
    const SearchPlan plan = plan_question(c.question);
    EXPECT_EQ(plan.query.extensions, c.extensions);
    EXPECT_EQ(plan.query.content, c.content);
    EXPECT_EQ(plan.exact, c.exact);
    EXPECT_EQ(plan.explanation, c.explanation);
    EXPECT_TRUE(plan.query.name_contains.empty());
    EXPECT_FALSE(plan.query.case_sensitive);
    EXPECT_FALSE(plan.query.modified_after || plan.query.modified_before);
}

INSTANTIATE_TEST_SUITE_P(
    Questions, Planner,
    ::testing::Values(
        PlanCase{"Empty", "", {}, "", false, kNoTerm},
        PlanCase{"TypeWordAndKeyword",
                 "find invoices in php files",
                 {"php", "phtml"},
                 "invoices",
                 false,
                 guessed("invoices")},
        PlanCase{"DoubleQuotedPhrase",
                 "where is \"payment failed\" logged",
                 {},
                 "payment failed",
                 true,
                 quoted("payment failed")},
        PlanCase{"OneAsciiCharacterQuotedFallsThrough", "the \"x\" in parse_config", kConfig,
                 "parse_config", true, identifier("parse_config")},
        PlanCase{"BlanksQuotedFallThroughToTheNextPair",
                 "\"  \" and \u201Cgross total\u201D",
                 {},
                 "gross total",
                 true,
                 quoted("gross total")},
        PlanCase{"OneNonAsciiLetterQuotedIsTaken",
                 "find \"\u00e9\" please",
                 {},
                 "\u00e9",
                 true,
                 quoted("\u00e9")},
        PlanCase{"LowGermanQuotes",
                 "suche \u201EMwSt satz\u201C",
                 {},
                 "MwSt satz",
                 true,
                 quoted("MwSt satz")},
        PlanCase{"CapitalisedStopWordThenUnderscore", "Where is parse_config called?", kConfig,
                 "parse_config", true, identifier("parse_config")},
        PlanCase{
            "CapitalisedWord", "Explain the parser", {}, "Explain", true, identifier("Explain")},
        PlanCase{"CamelCase",
                 "who calls loadSettings, then?",
                 {},
                 "loadSettings",
                 true,
                 identifier("loadSettings")},
        PlanCase{
            "CallParentheses", "where is foo()bar", {}, "foo()bar", true, identifier("foo()bar")},
        PlanCase{"PascalCaseIsGuessed",
                 "What does InvoiceService do?",
                 {},
                 "invoiceservice",
                 false,
                 guessed("invoiceservice")},
        PlanCase{"ApostropheOpensASingleQuotePair", "what's in my 'config' file", kConfig,
                 "s in my", true, quoted("s in my")},
        PlanCase{"TypeWordInsideAWordIsNoTypeWord",
                 "where is the password stored",
                 {},
                 "password",
                 false,
                 guessed("password")},
        PlanCase{"DocumentsIsNotATypeWord",
                 "word documents about tax",
                 {"csv", "docx", "md", "pdf", "txt"},
                 "documents",
                 false,
                 guessed("documents")},
        PlanCase{"CapitalisedTypeWordIsExact",
                 "Word documents about tax",
                 {"csv", "docx", "md", "pdf", "txt"},
                 "Word",
                 true,
                 identifier("Word")},
        PlanCase{"DottedExtensionOnly", "show me all .env files", {"env"}, "", false, kNoTerm},
        PlanCase{"DottedExtensionsAfterAsterisks",
                 "compare *.ts and *.tsx",
                 {"ts", "tsx"},
                 "compare",
                 false,
                 guessed("compare")},
        PlanCase{"UpperCaseDottedExtension",
                 "list .PHP and main.rs and .tar.gz and .markdown",
                 {"markdown", "md", "php", "phtml"},
                 "list",
                 false,
                 guessed("list")},
        PlanCase{"TooLongIdentifier",
                 "where is " + std::string(78, 'a') + "_bc",
                 {},
                 std::string(78, 'a') + "_bc",
                 false,
                 guessed(std::string(78, 'a') + "_bc")},
        PlanCase{"LongestIdentifier",
                 "where is " + std::string(77, 'a') + "_bc",
                 {},
                 std::string(77, 'a') + "_bc",
                 true,
                 identifier(std::string(77, 'a') + "_bc")},
        PlanCase{"TwoByteIdentifierIsNot", "a_ and", {}, "", false, kNoTerm}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Planner, GivesTheSamePlanEveryTime) {
    const SearchPlan a = plan_question("find invoices in php files");
    const SearchPlan b = plan_question("find invoices in php files");
    EXPECT_EQ(a.query.extensions, b.query.extensions);
    EXPECT_EQ(a.explanation, b.explanation);
}

TEST(FirstKeyword, SkipsShortStopAndTypeWords) {
    EXPECT_EQ(first_keyword("find the json config with über_key"), "über_key");
    EXPECT_EQ(first_keyword("find all files"), std::nullopt);
}

}  // namespace
}  // namespace sorvanel::agent::plan
