/*
 * Checks how the abilities of a server are learnt from what it prints. One parser collects option
 * names from the help text, another reads the memory figure from a device line, and the probe runs
 * the program for both and joins the results in one record. The help comes first and is required:
 * without any option name the probe throws and the devices are not asked. The memory figure is a
 * bonus that stays empty when the listing fails or hangs.
 */
#include "sorvanel/llama/capabilities.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"

#include <gtest/gtest.h>

namespace sorvanel::llama::capabilities {
namespace {

using Json = nlohmann::ordered_json;
using test_support::fake_runs;
using test_support::place_fake_llama_server;
using test_support::ScratchFolder;
using Names = std::set<std::string>;

// An underscore ends a name, so --model_url gives --model. One letter after the dashes is too
// short, and a trailing hyphen or a bracket in front spoils the name. A bar or a no-break space
// separates two names. The result is a set, so a repeated option appears once.
TEST(HelpOptions, NamesAreCutAtTheFirstCharacterThatCannotBeInOne) {
    const struct {
        std::string_view text;
        Names names;
    } cases[] = {
        {"-c,    --ctx-size N           size of the prompt context", {"--ctx-size"}},
        {"-fa,   --flash-attn [on|off|auto]", {"--flash-attn"}},
        {"--rope-scale=N", {"--rope-scale"}},
        {"--model_url", {"--model"}},
        {"--10", {"--10"}},
        {"--x --ab- [--verbose] -ngl", {}},
        {"--jinja, --no-jinja|--slots\u00a0--metrics",
         {"--jinja", "--metrics", "--no-jinja", "--slots"}},
        {"--port --host --port", {"--host", "--port"}},
        {"--caf\u00e9 --ab.c", {"--ab", "--caf"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_help_options(c.text), c.names) << c.text;
}

// The figure is in MiB: 12288 times 1048576 is 12884901888 bytes. The largest accepted is
// 17592186044415, because one more would be 2 to the power of 64 and overflow. Zero counts as no
// figure, and a name such as Example(TM) uses up the first parenthesis.
TEST(DeviceMemory, OnlyAPlainNumberAfterTheFirstParenthesis) {
    const struct {
        std::string_view line;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"  Vulkan0: Example GPU (12288 MiB, 11254 MiB free)", 12'884'901'888ull},
        {"Device0: Example(TM) GPU (4096 MiB, 3900 MiB free)", std::nullopt},
        {"(0 MiB)", std::nullopt},
        {"(+512 MiB)", 536'870'912ull},
        {"(   7 MiB)", 7'340'032ull},
        {"(512MiB)", std::nullopt},
        {"(1,024 MiB)", std::nullopt},
        {"(-5 MiB)", std::nullopt},
        {"(+ MiB)", std::nullopt},
        {"Available devices:", std::nullopt},
        {"(", std::nullopt},
        {"(17592186044415 MiB)", 17'592'186'044'415ull * 1'048'576ull},
        {"(17592186044416 MiB)", std::nullopt},
        {"(99999999999999999999 MiB)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_device_memory(c.line), c.bytes) << c.line;
}

TEST(Probe, TheFakeServerAnswersLikeTheRealOne) {
    ScratchFolder scratch;
    const auto server = place_fake_llama_server(
        scratch.path(),
        {{"devices_stdout",
          "Available devices:\n  Vulkan0: Small (4096 MiB, 4000 MiB free)\n  Vulkan1: Big (12288 "
          "MiB, 11254 MiB free)\n"}});
    core::log::Capture log;
    const auto found = probe_capabilities({server.string(), "llama.cpp b0"});
    EXPECT_EQ(found.backend, "llama.cpp b0");
    // The larger device counts: not the first one, not the sum of 16384 MiB, and not the free
    // amount.
    EXPECT_EQ(found.accelerator_memory, 12'884'901'888ull);
    for (const char* name : {"--flash-attn", "--ctx-size", "--gpu-layers", "--n-gpu-layers",
                             "--cache-type-k", "--threads", "--batch-size", "--ubatch-size",
                             "--host", "--port", "--model", "--load-mode", "--jinja"})
        EXPECT_TRUE(found.options.contains(name)) << name;
    EXPECT_EQ(option_count(found), found.options.size());
    EXPECT_TRUE(accepts(found, "--flash-attn"));
    EXPECT_FALSE(accepts(found, "--made-up"));

    const auto probed = log.find("backend capabilities probed");
    ASSERT_EQ(probed.size(), 1u);
    // Fields are addressed by position, so the order in which the probe logs them is part of this
    // check.
    EXPECT_EQ(probed[0].fields[1].value, std::to_string(found.options.size()));
    const auto held = log.find("the accelerator reported how much it will hold");
    ASSERT_EQ(held.size(), 1u);
    // Logged in MiB, while the record holds bytes.
    EXPECT_EQ(held[0].fields[0].value, "12288");
}

TEST(Probe, NamesOnStandardErrorCountAndAFailureStatusDoesNot) {
    ScratchFolder scratch;
    // The help fails with status 1 and names its option on standard error alone, yet the name is
    // taken. The device text holds no parenthesis, so it gives neither a figure nor a log line.
    const auto server = place_fake_llama_server(scratch.path(), {{"help_stdout", "usage:\n"},
                                                                 {"help_stderr", "--only-here N\n"},
                                                                 {"help_exit", 1},
                                                                 {"devices_stdout", "broken\n"},
                                                                 {"devices_exit", 2}});
    core::log::Capture log;
    const auto found = probe_capabilities({server.string(), "v"});
    EXPECT_EQ(found.options, Names{"--only-here"});
    EXPECT_FALSE(found.accelerator_memory);
    EXPECT_TRUE(log.find("the accelerator reported how much it will hold").empty());
}

TEST(Probe, AHelpWithoutOptionsIsUnsupportedAndDevicesAreNotAsked) {
    ScratchFolder scratch;
    const auto server = place_fake_llama_server(scratch.path(), {{"help_stdout", ""}});
    try {
        probe_capabilities({server.string(), "v"});
        ADD_FAILURE();
    } catch (const core::CoreError& e) {
        EXPECT_EQ(e.kind(), core::ErrorKind::Unsupported);
        EXPECT_EQ(e.message(), server.string() + " printed no recognisable options");
    }
    // The fake keeps the arguments of its runs. A second entry would mean that the devices were
    // asked after the help had already failed.
    EXPECT_EQ(fake_runs(server), (std::vector<std::vector<std::string>>{{"--help"}}));
}

TEST(Probe, AServerThatCannotStartCannotBeAsked) {
    try {
        probe_capabilities({"/nonexistent/llama-server", "v"});
        ADD_FAILURE();
    } catch (const core::CoreError& e) {
        // A failed start is a Runtime error here, where the version check reports it as Io.
        EXPECT_EQ(e.kind(), core::ErrorKind::Runtime);
        EXPECT_TRUE(
            e.message().starts_with("cannot ask /nonexistent/llama-server what it "
                                    "supports: No such file or directory"))
            << e.message();
    }
}

TEST(Probe, RunsThatNeverEndAreCutShort) {
    ScratchFolder scratch;
    const auto help = place_fake_llama_server(scratch.path() / "help", {{"hang", {"--help"}}});
    try {
        probe_capabilities({help.string(), "v"}, std::chrono::milliseconds(300));
        ADD_FAILURE();
    } catch (const core::CoreError& e) {
        // Without the help there is nothing to go by, so running out of time is an error.
        EXPECT_EQ(e.kind(), core::ErrorKind::Runtime);
        EXPECT_EQ(e.message(), "cannot ask " + help.string() +
                                   " what it supports: it did not answer within 300 ms");
    }
    // A device listing that hangs only costs the figure.
    const auto devices =
        place_fake_llama_server(scratch.path() / "devices", {{"hang", {"--list-devices"}}});
    // The same limit applies, but this time the help has answered, so its options are kept.
    const auto found = probe_capabilities({devices.string(), "v"}, std::chrono::milliseconds(300));
    EXPECT_FALSE(found.accelerator_memory);
    EXPECT_TRUE(found.options.contains("--ctx-size"));
}

// The single name in the set is a marker and not an option. Accepting must answer yes to any name
// because of it, and counting must leave it out and give 0 instead of 1.
TEST(Permissive, AcceptsEverythingAndCountsNothing) {
    const auto record = permissive_options();
    EXPECT_EQ(record.backend, "unprobed");
    EXPECT_FALSE(record.accelerator_memory);
    EXPECT_EQ(record.options, Names{"__all__"});
    EXPECT_EQ(option_count(record), 0u);
    EXPECT_TRUE(accepts(record, "--anything"));
}

}  // namespace
}  // namespace sorvanel::llama::capabilities
