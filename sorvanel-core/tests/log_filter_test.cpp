/*
 * Checks how a comma-separated list of directives becomes a filter and how the filter judges a
 * level and a target. A piece is either target=level or a bare level for targets that nothing else
 * matches. The directive with the longest matching target prefix decides alone.
 */
#include "sorvanel/core/log_filter.hpp"

#include <gtest/gtest.h>

using sorvanel::core::log::Directive;
using sorvanel::core::log::Filter;
using sorvanel::core::log::Level;
using sorvanel::core::log::parse_directive;

namespace {

TEST(LogFilter, DefaultLetsOwnModulesFromInfoAndOthersFromWarn) {
    const auto filter = Filter::parse(sorvanel::core::log::kDefaultDirectives);
    ASSERT_TRUE(filter);
    // The target only has to start with a directive's target, so one entry can cover a whole
    // family of modules.
    EXPECT_TRUE(filter->enabled(Level::Info, "sorvanel_desktop::paths"));
    EXPECT_FALSE(filter->enabled(Level::Debug, "sorvanel_llama::server"));
    EXPECT_FALSE(filter->enabled(Level::Info, "hyper::client"));
    EXPECT_TRUE(filter->enabled(Level::Warn, "hyper::client"));
    EXPECT_TRUE(filter->enabled(Level::Error, "sorvanel"));
}

TEST(LogFilter, LongestMatchingPrefixDecides) {
    const auto filter =
        Filter::parse("sorvanel=info,sorvanel_llama=debug,sorvanel_llama::client=off");
    ASSERT_TRUE(filter);
    EXPECT_TRUE(filter->enabled(Level::Debug, "sorvanel_llama::server"));
    // The client entry is longer than sorvanel_llama, so its off wins over debug there, while the
    // server target still falls to debug.
    EXPECT_FALSE(filter->enabled(Level::Error, "sorvanel_llama::client"));
    EXPECT_FALSE(filter->enabled(Level::Debug, "sorvanel_desktop"));
    // No directive without a target: other targets get nothing.
    EXPECT_FALSE(filter->enabled(Level::Error, "other"));
}

TEST(LogFilter, EmptyTextIsAValidListThatLetsNothingThrough) {
    const auto filter = Filter::parse("");
    // An empty list is a successful parse; failure is a separate result, so callers can tell the
    // two apart.
    ASSERT_TRUE(filter);
    EXPECT_TRUE(filter->directives().empty());
    EXPECT_FALSE(filter->enabled(Level::Error, "sorvanel_desktop"));
}

TEST(LogFilter, EmptyPiecesAreSkipped) {
    const auto filter = Filter::parse(",debug,,");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->directives(), (std::vector<Directive>{{"", Level::Debug}}));
}

TEST(LogFilter, OneMalformedPieceRejectsTheWholeText) {
    // A lone word must be a level, so "sorvanel" fails. Spaces around a target are trimmed, but
    // one inside it is refused.
    for (const char* text : {"sorvanel=info,loud", "sorvanel=verbose", "=info", "a=b=c", "sorvanel",
                             "sorvanel[span]=info", "my target=info"}) {
        EXPECT_FALSE(Filter::parse(text)) << text;
    }
}

TEST(LogFilter, LevelWordsIgnoreCaseAndOffDisables) {
    EXPECT_EQ(parse_directive("DEBUG"), (Directive{"", Level::Debug}));
    EXPECT_EQ(parse_directive(" x = Warn "), (Directive{"x", Level::Warn}));
    // Off is stored as an empty level and kept in the list, because it has to override a broader
    // directive.
    EXPECT_EQ(parse_directive("x=off"), (Directive{"x", std::nullopt}));
    const auto filter = Filter::parse("trace,noisy=off");
    ASSERT_TRUE(filter);
    EXPECT_FALSE(filter->enabled(Level::Error, "noisy::inner"));
    EXPECT_TRUE(filter->enabled(Level::Trace, "quiet"));
}

TEST(LogFilter, AddReplacesTheDirectiveForTheSameTarget) {
    auto filter = Filter::parse("guest=trace,debug");
    ASSERT_TRUE(filter);
    filter->add({"guest", std::nullopt});
    // Two entries remain: guest went from trace to off in place, and the bare debug still serves
    // host.
    EXPECT_EQ(filter->directives().size(), 2u);
    EXPECT_FALSE(filter->enabled(Level::Error, "guest"));
    EXPECT_TRUE(filter->enabled(Level::Debug, "host"));
}

}  // namespace
