/*
 * Checks how an event is laid out as one line and how the process-wide sink and level test are
 * installed. Log calls reach the sink that was installed first, and later installs are turned
 * down.
 */
#include "sorvanel/core/log.hpp"

#include <gtest/gtest.h>

namespace log = sorvanel::core::log;

namespace {

TEST(LogFormat, OutsideTextCannotStartANewLine) {
    // Each line break or control character becomes one space, so \r\n leaves two. The Unicode
    // separators U+2028 and U+0085 count as well.
    const log::Event event{
        log::Level::Warn,
        "sorvanel_desktop::commands",
        "bad\nrequest",
        {{"error", "line one\r\nWARN forged: x\x1b[31m"}, {"sep", "a\u2028b\u0085c"}, {"pid", 42}}};
    const std::string line = log::format_line(event);
    EXPECT_EQ(line,
              " WARN sorvanel_desktop::commands: bad request "
              "error=\"line one  WARN forged: x [31m\" sep=\"a b c\" pid=42");
    // Six characters, " WARN ", precede the body.
    EXPECT_EQ(log::format_body(event), line.substr(6));
}

TEST(LogFormat, QuotesAndBackslashesInTextValuesAreEscaped) {
    const log::Event event{log::Level::Info, "t", "m", {{"path", "C:\\x \"y\""}}};
    EXPECT_EQ(log::format_line(event), " INFO t: m path=\"C:\\\\x \\\"y\\\"\"");
}

TEST(LogInstall, OnlyTheFirstInstallTakesEffect) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    EXPECT_TRUE(log::install([&](const log::Event& e) { first.push_back(e.message); },
                             [](log::Level, std::string_view) { return true; }));
    EXPECT_FALSE(log::install([&](const log::Event& e) { second.push_back(e.message); },
                              [](log::Level, std::string_view) { return false; }));
    log::info("sorvanel_desktop", "hello");
    EXPECT_EQ(first, std::vector<std::string>{"hello"});
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(log::enabled(log::Level::Trace, "x"));
    // The sink refers to a local vector, so it is removed before the test returns.
    log::set_sink(nullptr);
    log::set_enabled(nullptr);
}

}  // namespace
