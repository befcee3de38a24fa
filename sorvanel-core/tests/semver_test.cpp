/*
 * Checks version parsing and ordering, requirement matching, and the host API check built on both.
 * Malformed text raises CoreError, whereas a well-formed version that does not satisfy the
 * requirement is simply false.
 */
#include "sorvanel/core/semver.hpp"

#include "sorvanel/core/error.hpp"

#include <gtest/gtest.h>

using sorvanel::core::Version;
using sorvanel::core::VersionReq;

TEST(Version, OrdersByPrecedenceThenBuild) {
    // A shorter pre-release sorts below its extensions, numeric parts sort below words and by
    // value (beta.2 before beta.10), and a release follows its pre-releases. Build metadata then
    // breaks ties that Semantic Versioning leaves equal, so 1.0.0 comes before 1.0.0+2.
    const char* ascending[] = {"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                               "1.0.0-beta",    "1.0.0-beta.2",  "1.0.0-beta.5",
                               "1.0.0-beta.10", "1.0.0-rc.1",    "1.0.0",
                               "1.0.0+2",       "1.0.0+10",      "1.0.0+a",
                               "1.0.1",         "1.10.0",        "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        EXPECT_TRUE(Version::parse(ascending[i]) < Version::parse(ascending[i + 1]));
        // The reverse comparison catches an ordering that holds both ways.
        EXPECT_FALSE(Version::parse(ascending[i + 1]) < Version::parse(ascending[i]));
    }
}

TEST(Version, NumericBuildMetadataComparesByValue) {
    // Build metadata may carry leading zeros; "01" is one, below two.
    EXPECT_TRUE(Version::parse("1.0.0+01") < Version::parse("1.0.0+2"));
    // Leading zeros must be dropped before digit counts are compared, or 002 would seem larger
    // than 10.
    EXPECT_TRUE(Version::parse("1.0.0+002") < Version::parse("1.0.0+10"));
}

TEST(Version, RefusesMalformedText) {
    // Unlike build metadata, a numeric pre-release part may not have a leading zero, so 1.2.3-01
    // is refused.
    for (const char* bad :
         {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3 x", "v1.2.3", "1.2.3+"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Version::parse(bad), sorvanel::core::CoreError);
    }
    EXPECT_EQ(Version::parse("1.2.3-rc.1+build.5").to_string(), "1.2.3-rc.1+build.5");
}

TEST(VersionReq, MatchesLikeCaretByDefault) {
    // A caret fixes the leftmost non-zero number: ^1.2.3 runs up to 2.0.0, but ^0.0.3 stops before
    // 0.0.4. A partial version stands for its whole range, so >1.2 starts at 1.3.0 and <=1.2 takes
    // in 1.2.9.
    struct Case {
        const char* req;
        const char* version;
        bool matches;
    } cases[] = {
        {"0.2", "0.2.0", true},
        {"0.2", "0.2.9", true},
        {"0.2", "0.3.0", false},
        {"^1.2.3", "1.9.0", true},
        {"^1.2.3", "2.0.0", false},
        {"^0.0.3", "0.0.4", false},
        {"~1.2", "1.2.7", true},
        {"~1.2", "1.3.0", false},
        {">=1.0, <2.0", "1.5.0", true},
        {">=1.0, <2.0", "2.0.0", false},
        {"=1.2.3", "1.2.3", true},
        {"1.*", "1.4.0", true},
        {"*", "9.9.9", true},
        {">1.2", "1.2.9", false},
        {">1.2", "1.3.0", true},
        {"<=1.2", "1.2.9", true},
        // A pre-release matches only a comparator on the same numbers with a pre-release.
        {"0.2", "0.2.1-beta", false},
        {">=0.2.1-alpha", "0.2.1-beta", true},
        {">=0.2.0-alpha", "0.2.1-beta", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.req) + " vs " + c.version);
        EXPECT_EQ(VersionReq::parse(c.req).matches(Version::parse(c.version)), c.matches);
    }
}

TEST(CheckHostApi, AnswersOrExplains) {
    EXPECT_TRUE(sorvanel::core::check_host_api("0.2.0", "^0.2"));
    EXPECT_FALSE(sorvanel::core::check_host_api("0.2.0", "^0.3"));
    try {
        sorvanel::core::check_host_api("0.2.0", "not a req");
        FAIL();
    } catch (const sorvanel::core::CoreError& e) {
        // The prefix tells the caller which of the two arguments could not be parsed.
        EXPECT_EQ(e.message().rfind("version requirement: ", 0), 0u) << e.message();
    }
    try {
        sorvanel::core::check_host_api("zero", "^0.2");
        FAIL();
    } catch (const sorvanel::core::CoreError& e) {
        EXPECT_EQ(e.message().rfind("host api: ", 0), 0u) << e.message();
    }
}
