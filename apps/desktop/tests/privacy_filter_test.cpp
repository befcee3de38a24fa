/*
 * Pins two text filters that shorten the home folder to ~; the log filter also blanks quoted
 * parts, turns line breaks into spaces, trims the ends and caps the length. Each test sets HOME
 * and USERPROFILE through ScopedEnv before it calls a filter, so the expected strings do not
 * depend on the account that runs the tests.
 */
#include "services/privacy_filter.hpp"

#include "paths_log_fixtures.hpp"

#include <gtest/gtest.h>

namespace support = sorvanel::desktop::support;
using paths_log_test::ScopedEnv;

namespace {

TEST(LogSafeText, FiltersQuotesLineBreaksAndEnds) {
    ScopedEnv env{{"HOME", "/home/ann"}, {"USERPROFILE", std::nullopt}};
    struct Case {
        const char* input;
        const char* expected;
    };
    // An unclosed quote hides the rest of the text, even past a line break, and the space before
    // it is trimmed, which leaves just "open".
    for (const Case& c : {
             Case{"first\r\nsecond", "first  second"},
             Case{"cannot open \"secret.txt\" now", "cannot open \"\u2026\" now"},
             Case{"empty \"\" pair", "empty \"\u2026\" pair"},
             Case{"two \"a\" and \"b\"", "two \"\u2026\" and \"\u2026\""},
             Case{"open \"never closed\nstill hidden", "open"},
             Case{"   leading and trailing\t", "leading and trailing"},
             Case{"/home/ann/docs/report.pdf failed", "~/docs/report.pdf failed"},
             Case{"at /home/ann/x and /home/ann/y", "at ~/x and ~/y"},  // anywhere
             Case{"", ""},
         }) {
        EXPECT_EQ(support::log_safe_text(c.input), c.expected) << c.input;
    }
}

TEST(LogSafeText, CutsAfterFourHundredCharacters) {
    ScopedEnv env{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
    std::string exact;
    for (int i = 0; i < 400; ++i) exact += "\u00e4";  // two bytes each: characters count, not bytes
    // 400 characters pass whole; a 401st is replaced by the ellipsis.
    EXPECT_EQ(support::log_safe_text(exact), exact);
    EXPECT_EQ(support::log_safe_text(exact + "z"), exact + "\u2026");
    // The limit applies after the home folder became ~.
    ScopedEnv home{{"HOME", "/home/ann"}};
    // 408 characters go in, but the nine of the home folder shrink to one, which makes exactly 400
    // and so no cut.
    EXPECT_EQ(support::log_safe_text("/home/ann" + std::string(399, 'x')),
              "~" + std::string(399, 'x'));
}

TEST(DisplayPath, ReplacesALeadingHomeFolder) {
    {
        // HOME wins when both variables are set.
        ScopedEnv env{{"HOME", "/home/ann"}, {"USERPROFILE", "/ignored"}};
        EXPECT_EQ(support::display_path("/home/ann/models/a.gguf"), "~/models/a.gguf");
        EXPECT_EQ(support::display_path("/home/ann"), "~");
        EXPECT_EQ(support::display_path("/home/anna/x"), "~a/x");  // no separator needed
        EXPECT_EQ(support::display_path("/HOME/ann/x"), "/HOME/ann/x");
        EXPECT_EQ(support::display_path("/srv/home/ann"), "/srv/home/ann");
    }
    {
        ScopedEnv env{{"HOME", std::nullopt}, {"USERPROFILE", "/users/bo"}};
        EXPECT_EQ(support::display_path("/users/bo/x"), "~/x");
    }
    {
        // A home of / is ignored, or every absolute path would start with ~.
        ScopedEnv env{{"HOME", std::nullopt}, {"USERPROFILE", "/"}};
        EXPECT_EQ(support::display_path("/users/bo/x"), "/users/bo/x");
    }
    ScopedEnv env{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
    EXPECT_EQ(support::display_path("/home/ann/x"), "/home/ann/x");
}

}  // namespace
