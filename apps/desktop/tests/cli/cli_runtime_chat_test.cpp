// The runtime verbs, the offline check, the terminal chat and the update and
// diagnostics verbs. The verbs run in the test process with the fake server
// (and once with the real one); the chat also runs as the real program on a
// pseudo-terminal with the real server and the tiny model.

#include "cli/chat_repl.hpp"
#include "cli/console_input.hpp"
#include "cli/offline_check.hpp"
#include "cli/runtime_verbs.hpp"
#include "cli_harness.hpp"
#include "fake_hub.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/sockets.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/database.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/test_support/scoped_env.hpp"

#include <chrono>
#include <regex>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace sorvanel;
using namespace sorvanel::desktop;
using cli_test::CliHarness;
using cli_test::Server;
using Json = nlohmann::ordered_json;

namespace {

// Figures that differ from run to run (process ids, ports, times, memory)
// become "#" after their line's label; the words stay. In socket lines only
// the ports vary.
std::string mask_figures(const std::string& text) {
    // A label matches when the line, less its indent, starts with it, and the first match in this
    // order is used. A short label such as "total" therefore also catches longer words that begin
    // the same way.
    static constexpr std::string_view kVaryingLabels[] = {"pid",
                                                          "port",
                                                          "load time",
                                                          "resident",
                                                          "first token",
                                                          "total",
                                                          "speed",
                                                          "backend resident while",
                                                          "backend resident after stop",
                                                          "system available",
                                                          "switch took",
                                                          "previous process",
                                                          "stopped the backend",
                                                          "restarted",
                                                          "--- sockets",
                                                          "returns",
                                                          "budget now",
                                                          "budget after"};
    // The optional fraction makes 12.5 a single "#" instead of "#.#".
    static const std::regex digits("[0-9]+(\\.[0-9]+)?");
    static const std::regex ports(":[0-9]+");
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // A blank line gives npos, which min turns into the line's length. The substr below then
        // yields an empty view instead of throwing.
        const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
        // This view points into line, so it must not be used once line has been assigned anew.
        const std::string_view bare = std::string_view(line).substr(indent);
        if (bare.starts_with("TCP ") || bare.starts_with("UDP ")) {
            // A connection between the program and its backend may still be
            // closing when the sockets are listed; whether it shows depends on
            // timing, so only listeners and outside peers are compared.
            if (bare.find("127.0.0.1:") != std::string_view::npos &&
                bare.find("->127.0.0.1:") != std::string_view::npos)
                continue;
            line = std::regex_replace(line, ports, ":#");
        } else {
            for (const std::string_view label : kVaryingLabels) {
                if (!bare.starts_with(label)) continue;
                // The offset just past the label in the indented line. Masking starts there, so
                // the label itself is kept as it stands.
                const std::size_t value = indent + label.size();
                if (label == "speed") {
                    // Whether a rate is measurable at all depends on whether the
                    // fake's pieces arrive within one millisecond of each other.
                    const std::size_t figure =
                        std::min(line.find_first_not_of(' ', value), line.size());
                    // Drops all that follows the padding, so "speed  12.5 tokens/s" and "speed
                    // not measurable" both become "speed  #".
                    line = line.substr(0, figure) + "#";
                } else {
                    // Replaces the numbers and keeps the units: "load time 123 ms" becomes "load
                    // time # ms".
                    line =
                        line.substr(0, value) + std::regex_replace(line.substr(value), digits, "#");
                }
                // Leaving the loop here is needed as well as quick: line was just replaced, so
                // bare may point at released characters.
                break;
            }
        }
        out += line + "\n";
    }
    // getline does not tell whether the last line ended in a line feed, and the loop adds one to
    // each line it keeps. It is taken off again when the text had none, so a missing final line
    // feed still shows in the comparison.
    if (!text.empty() && text.back() != '\n') out.pop_back();
    return out;
}

// One run and the surroundings it needs. The members after args have defaults, but a case that
// sets a late one must also fill in those before it.
struct RuntimeCase {
    const char* golden;
    std::vector<std::string> args;
    std::string input = {};
    Json scenario = Json::object();
    Server server = Server::Fake;
    // What the load finds idle ("none": unknown) and the user's thread count.
    const char* idle_processors = "none";
    std::optional<std::uint32_t> threads_setting = std::nullopt;
};

}  // namespace

// Each case gets a harness of its own, so unlike the plug-in steps the cases can be reordered or
// run alone.
TEST(CliRuntime, EachSubcommandPrintsItsTranscript) {
    const RuntimeCase cases[] = {
        {"runtime_status_no_server", {"runtime", "status"}, {}, {}, Server::None},
        {"runtime_status_idle", {"runtime", "status"}},
        {"runtime_status_ready", {"--model", "tiny", "runtime", "status"}},
        {"runtime_start", {"runtime", "start", "tiny"}},
        {"runtime_start_idle_processors",
         {"runtime", "start", "tiny"},
         {},
         Json::object(),
         Server::Fake,
         "1"},
        {"runtime_status_threads_setting",
         {"--model", "tiny", "runtime", "status"},
         {},
         Json::object(),
         Server::Fake,
         "none",
         3},
        {"runtime_stop_nothing", {"runtime", "stop"}},
        {"runtime_stop", {"--model", "tiny", "runtime", "stop"}},
        {"runtime_restart", {"--model", "tiny", "runtime", "restart"}},
        {"runtime_restart_idle", {"runtime", "restart"}},
        {"runtime_prompt", {"--model", "tiny", "runtime", "prompt", "hello", "world"}},
        {"runtime_prompt_stdin",
         {"--model", "tiny", "runtime", "prompt"},
         "  Why is the sky blue?\n"},
        {"runtime_prompt_blank", {"--model", "tiny", "runtime", "prompt", "   "}},
        {"runtime_prompt_no_model", {"runtime", "prompt", "hi"}},
        {"runtime_memory_none", {"runtime", "memory"}},
        {"runtime_memory", {"--model", "tiny", "runtime", "memory"}},
        {"runtime_bench", {"runtime", "bench", "tiny"}},
        {"runtime_bench_empty_text", {"runtime", "bench", "tiny", ""}},
        {"runtime_switch", {"runtime", "switch", "tiny", "tiny2"}},
        {"runtime_switch_one_id", {"runtime", "switch", "tiny"}},
        {"runtime_offline_check_fail",
         {"runtime", "offline-check", "tiny"},
         {},
         Json{{"wildcard_listener", true}}},
        {"runtime_usage", {"runtime", ""}},
        {"runtime_unknown", {"runtime", "Status"}},
        {"runtime_start_no_id", {"runtime", "start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        CliHarness harness;
        harness.server = c.server;
        harness.scenario = c.scenario;
        // The thread count is set on the runtime through the harness's hook, and the lambda holds
        // its own copy of the number. The first override stays unset.
        if (c.threads_setting)
            harness.adjust = [threads = *c.threads_setting](cli::CliContext& context) {
                context.runtime->set_overrides({std::nullopt, threads});
            };
        harness.install_tiny();
        // The second model is there for runtime_switch, but it is installed for all cases, so any
        // transcript that lists models would show both.
        desktop::testing::install_tiny_model(harness.models(), "tiny2");
        // Must be set before the run, and goes out of scope with the iteration, so one case's
        // value does not reach the next. Setting "none" explicitly keeps the test machine's own
        // load out of the transcripts.
        const test_support::ScopedEnv idle("SORVANEL_TEST_IDLE_PROCESSORS", c.idle_processors);
        const auto run = harness.run(c.args, c.input);
        cli_test::expect_golden(c.golden, mask_figures(cli_test::transcript(run)));
    }
}

// Compares the whole of standard error, so any extra line there, such as a loading notice, would
// fail the test too.
TEST(CliRuntime, PromptInputIsBoundedAndMustBeText) {
    CliHarness harness;
    harness.server = Server::Fake;
    harness.install_tiny();
    // One byte over the byte limit is enough to be refused, though the message states the limit in
    // characters.
    const auto long_input = harness.run({"--model", "tiny", "runtime", "prompt"},
                                        std::string(cli::kMaxInputBytes + 1, 'a'));
    EXPECT_EQ(long_input.err,
              "error [invalid_input]: invalid input: message must be at most 32000 characters\n");
    // After 0xe9 UTF-8 needs a continuation byte, and the line feed is not one.
    const auto not_text = harness.run({"--model", "tiny", "runtime", "prompt"}, "caf\xe9\n");
    EXPECT_EQ(not_text.err,
              "error [io]: io error: cannot read stdin: stream did not contain valid UTF-8\n");
}

TEST(CliRuntime, ALongLoadSaysOnStandardErrorThatItIsStillLoading) {
    CliHarness harness;
    harness.server = Server::Fake;
    // A load of 1500 ms with a notice every 400 ms leaves room for about three notices. The test
    // asks for one, so a slow machine does not upset it.
    harness.scenario = {{"load_ms", 1500}};
    harness.adjust = [](cli::CliContext& context) {
        context.load_progress_every = std::chrono::milliseconds(400);
    };
    harness.install_tiny();
    const auto run = harness.run({"--model", "tiny", "runtime", "status"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The match stops at the opening bracket, so what the notice says after it is left open.
    EXPECT_NE(run.err.find("still loading tiny ("), std::string::npos) << run.err;
    // The notice must stay off standard output, where it would mix with the verb's own result.
    EXPECT_EQ(run.out.find("still loading"), std::string::npos) << run.out;
}

TEST(CliRuntime, TheEndOfARunStopsItsServerWithoutAWarning) {
    CliHarness harness;
    harness.server = Server::Fake;
    harness.install_tiny();
    // Has to exist before the run, so that it sees the messages logged while the server is being
    // stopped.
    core::log::Capture capture;
    const auto run = harness.run({"--model", "tiny", "runtime", "prompt", "hello"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(capture.count(core::log::Level::Warn, "backend dropped while running; killing it"),
              0u);
    // This count also gives the zero above its meaning: it shows that the capture did receive the
    // run's messages.
    EXPECT_EQ(capture.count(core::log::Level::Info, "the inference backend stopped"), 1u);
}

TEST(CliRuntime, SpeedLeavesOutTheWaitForTheFirstToken) {
    // 25 tokens over 2100 - 100 = 2000 ms make 12.5 per second. Counting the first 100 ms would
    // give about 11.9, and adding the 5 to the tokens would give 15.
    EXPECT_EQ(cli::speed_text({100, 2100, 5, 25}), "12.5 tokens/s");
    // Here no time passes after the first token, and in the next line no tokens came. Neither
    // gives a rate, so words are printed instead of a division by zero or a speed of 0.
    EXPECT_EQ(cli::speed_text({100, 100, 5, 25}), "not measurable");
    EXPECT_EQ(cli::speed_text({100, 900, 5, 0}), "not measurable");
}

// Feeds fixed table text through the parser and the line formatter, so the result does not depend
// on the sockets of the test machine.
TEST(OfflineCheck, SocketTablesBecomeNetstatLines) {
    // /proc/net tables: a listener on 127.0.0.1:8080, a connection to it, a
    // wildcard listener on the IPv6 table, an IPv4-mapped peer and UDP.
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 1001 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:CE2D 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        "
        "0 1002 1 0000000000000000 20 4 30 10 -1\n";
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:13B0 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     0        0 1003 1 0000000000000000 100 0 0 "
        "10 0\n"
        "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:CE2E 01 "
        "00000000:00000000 00:00000000 00000000     0        0 1004 1 0000000000000000 20 4 30 "
        "10 -1\n"
        "   2: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     0        0 1005 1 0000000000000000 100 0 0 "
        "10 0\n";
    // UDP has no listening state, so the 07 in this row does not show in the printed line. Port
    // 14E9 is 5353.
    const std::string udp =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode ref pointer drops\n"
        "  1: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   0        0 "
        "1006 2 0000000000000000 0\n";
    std::vector<std::string> lines;
    for (const auto& entry : platform::parse_socket_table(tcp, platform::SocketProtocol::Tcp))
        lines.push_back(cli::socket_line(entry));
    // Both TCP tables are passed as plain Tcp, so the parser has to tell the address family from
    // the text itself.
    for (const auto& entry : platform::parse_socket_table(tcp6, platform::SocketProtocol::Tcp))
        lines.push_back(cli::socket_line(entry));
    for (const auto& entry : platform::parse_socket_table(udp, platform::SocketProtocol::Udp))
        lines.push_back(cli::socket_line(entry));
    const std::vector<std::string> expected = {
        "TCP 127.0.0.1:8080 (LISTENING)", "TCP 127.0.0.1:52781->127.0.0.1:8080 (ESTABLISHED)",
        "TCP [::]:5040 (LISTENING)",      "TCP 127.0.0.1:8080->127.0.0.1:52782 (ESTABLISHED)",
        "TCP [::1]:8081 (LISTENING)",     "UDP 0.0.0.0:5353",
    };
    EXPECT_EQ(lines, expected);
    // Wildcard addresses count as outside loopback, because they accept connections on other
    // interfaces too. The listener on [::1] does not count.
    EXPECT_EQ(cli::non_loopback_sockets(lines),
              (std::vector<std::string>{"TCP [::]:5040 (LISTENING)", "UDP 0.0.0.0:5353"}));
}

TEST(OfflineCheck, VerdictsFollowWhatTheListingGave) {
    // A failed listing and an empty one are both inconclusive: finding no sockets at all is not
    // taken as proof of a pass. The 14 characters are the 12 of the word and two spaces.
    EXPECT_EQ(cli::offline_verdict(std::nullopt).substr(0, 14), "INCONCLUSIVE  ");
    EXPECT_EQ(cli::offline_verdict(std::vector<std::string>{}).substr(0, 14), "INCONCLUSIVE  ");
    EXPECT_EQ(cli::offline_verdict(std::vector<std::string>{"TCP 127.0.0.1:1 (LISTENING)"}),
              "PASS  neither process holds a socket outside 127.0.0.1");
    // One outside socket is enough to fail, whatever else is in the list.
    EXPECT_EQ(cli::offline_verdict(std::vector<std::string>{"TCP 127.0.0.1:1 (LISTENING)",
                                                            "TCP 0.0.0.0:2 (LISTENING)"}),
              "FAIL  a non-loopback socket was found");
    EXPECT_TRUE(cli::is_non_loopback("TCP 10.0.0.5:40000->93.184.216.34:443 (ESTABLISHED)"));
    EXPECT_TRUE(cli::is_non_loopback("TCP 127.0.0.1:4->10.0.0.1:80 (ESTABLISHED)"));
    EXPECT_FALSE(cli::is_non_loopback("TCP [::1]:4->[::1]:80 (ESTABLISHED)"));
}

TEST(OfflineCheck, AProcessThatEndedButIsNotReapedHoldsNoSockets) {
    const pid_t child = fork();
    // _exit skips the exit handlers and the buffered output that the child inherited from the test
    // program, which would otherwise run or print a second time.
    if (child == 0) _exit(0);
    // Not reaped yet: a zombie.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint32_t pids[] = {static_cast<std::uint32_t>(child)};
    // The answer is "unknown", not an empty list, although the process id still exists.
    EXPECT_EQ(cli::process_socket_lines(pids), std::nullopt);
    // Reaping has to wait until after the check, as it removes the zombie the test is about and
    // frees its process id.
    waitpid(child, nullptr, 0);
}

TEST(OfflineCheck, TheRealServerOnLoopbackPasses) {
    CliHarness harness;
    harness.install_tiny();
    // Points the runtime at the real server program, so the sockets listed are those of a true
    // backend and not of the fake.
    harness.adjust = [](cli::CliContext& context) {
        context.runtime->set_backend(
            llama::binary::BackendInfo{test_support::llama_server().string(), "llama.cpp b0"});
    };
    const auto run = harness.run({"runtime", "offline-check", "tiny"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Requires at least one loopback socket in the listing, so the pass rests on sockets that were
    // really seen.
    EXPECT_NE(run.out.find("\n  TCP 127.0.0.1:"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n\nPASS  neither process holds a socket outside 127.0.0.1\n"))
        << run.out;
}

TEST(ThinkingFilterTest, HidesReasoningBetweenTagsAndLeadingWhiteSpace) {
    // The first case splits both tags across pieces, so a possible tag start such as "<thi" has to
    // be held back until the next piece settles it. The spaces on both sides of the hidden part
    // stay, hence two in "Hi  there". A closing tag without an opening one is ordinary text, and
    // an unclosed block hides all the rest.
    const struct {
        std::vector<std::string> pieces;
        std::string shown;
    } cases[] = {
        {{"Hi <thi", "nk>plan</th", "ink> there"}, "Hi  there"},
        {{"<think>\nx\n</think>\n\nYes"}, "Yes"},
        {{"a </think> b"}, "a </think> b"},
        {{"<think>never closed"}, ""},
        {{"ends with <"}, "ends with <"},
        {{"  \n", "  lead", "ing"}, "leading"},
    };
    for (const auto& c : cases) {
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&buffer, &size);
        cli::ThinkingFilter filter(out, stderr, false);
        for (const auto& piece : c.pieces) filter.handle(llama::client::Token{"r", piece});
        // Lets out what was held back as a possible tag: without it the "<" ending "ends with <"
        // would be missing. It must come before fclose, since the filter writes to that stream.
        filter.flush();
        std::fclose(out);
        EXPECT_EQ(std::string(buffer, size), c.shown) << c.pieces.front();
        // The answer the filter keeps is the same text that was shown, without the reasoning and
        // the leading white space.
        EXPECT_EQ(filter.answer(), c.shown);
        std::free(buffer);
    }
}

TEST(CliChat, AConversationFromAPipeIsKeptInMemoryOnly) {
    CliHarness harness;
    harness.server = Server::Fake;
    // Reasoning arrives in two ways here: between tags inside the reply, and in a field of its
    // own.
    harness.scenario = Json{{"reply", Json::array({"<think>hm</think>", "Blue", " light"})},
                            {"reasoning", Json::array({"apart"})}};
    harness.install_tiny();
    // Mixes blank lines, exact commands and near misses such as "/NEW" and "/new please". The line
    // after /exit must leave no trace in the transcript.
    const std::string input =
        "\n   \nWhy is the sky blue?\n/NEW\n/more\n/new please\n/help\n/new\nAnd now?\n/exit\n"
        "never read\n";
    const auto run = harness.run({"--model", "tiny", "chat"}, input);
    cli_test::expect_golden("chat_pipe", cli_test::transcript(run));
    EXPECT_EQ(sorvanel::desktop::cli_test::stored_rows(harness.data() / "sorvanel.db"), 0);
    // Every message went with the conversation kept so far: three turns.
    const auto journal = test_support::fake_journal(harness.fake_server_path());
    std::vector<std::size_t> sent;
    // Other entries can be in the journal too; the ones that carry messages are the chat requests.
    for (const auto& entry : journal)
        if (entry.contains("body") && entry["body"].contains("messages"))
            sent.push_back(entry["body"]["messages"].size());
    // The first request holds the question alone. The second holds the question, its answer and
    // the new message, which makes 3. After the conversation is started afresh the count is back
    // to 1.
    EXPECT_EQ(sent, (std::vector<std::size_t>{1, 3, 1}));
}

TEST(CliChat, MoreContinuesAnAnswerCutOffAtTheLengthLimit) {
    CliHarness harness;
    harness.server = Server::Fake;
    // The finish reason "length" marks the reply as cut off, which is the situation /more is meant
    // for.
    harness.scenario = Json{{"reply", Json::array({"Part"})}, {"finish_reason", "length"}};
    harness.install_tiny();
    // There is no /exit here, so the end of the input is what ends the chat.
    const auto run = harness.run({"--model", "tiny", "chat"}, "Tell me\n/more\n");
    cli_test::expect_golden("chat_more", cli_test::transcript(run));
    const auto journal = test_support::fake_journal(harness.fake_server_path());
    std::vector<Json> bodies;
    for (const auto& entry : journal)
        if (entry.contains("body") && entry["body"].contains("messages"))
            bodies.push_back(entry["body"]["messages"]);
    // Ends the test unless there were two requests, because the lines below index into the second.
    ASSERT_EQ(bodies.size(), 2u);
    // The question, the partial answer and the request to continue. The partial answer has to go
    // along, or the model would not know where it stopped.
    EXPECT_EQ(bodies[1].size(), 3u);
    EXPECT_EQ(
        bodies[1][2]["content"],
        "Continue your previous answer exactly where it stopped, without repeating anything.");
}

TEST(CliChat, AnOverlongMessageGoesOnButAnEndlessLineEndsTheChat) {
    CliHarness harness;
    harness.server = Server::Fake;
    harness.scenario = Json{{"context_overflow", true}};
    harness.install_tiny();
    // Two messages are sent so that the transcript shows the chat still taking input after the
    // first one overflowed.
    const auto overflow = harness.run({"--model", "tiny", "chat"}, "hello\nagain\n");
    cli_test::expect_golden("chat_overflow", cli_test::transcript(overflow));

    harness.scenario = Json::object();
    // The input holds no line feed, so it is one line that does not end within the limit. The zero
    // bytes are valid UTF-8, so the size is what gets refused.
    const auto endless =
        harness.run({"--model", "tiny", "chat"}, std::string(cli::kMaxInputBytes + 10, '\0'));
    EXPECT_EQ(endless.status, 1);
    EXPECT_EQ(endless.err,
              "error [invalid_input]: invalid input: message must be at most 32000 characters\n");
}

// No model is installed, so these runs must fail on their arguments and settings alone.
TEST(CliChat, WithoutAChosenModelOrWithWordsItFailsBeforeLoading) {
    CliHarness harness;
    harness.server = Server::Fake;
    EXPECT_EQ(harness.run({"chat"}).err,
              "error [invalid_input]: invalid input: no model is chosen yet; start with: "
              "sorvanel-desktop chat --model <model-id>\n");
    // The 103 characters run through "Sorvanel", the first word of the usage text printed after a
    // blank line. The rest of the usage is left out, so editing it does not break this test.
    EXPECT_EQ(harness.run({"chat", "now"}).err.substr(0, 103),
              "error [invalid_input]: invalid input: chat takes no arguments but --model "
              "<model-id>, got now\n\nSorvanel");
}

// Serves the update manifest from a local fake hub. The members are destroyed in reverse order, so
// the harness goes before the hub its hook uses, and the hub before its certificate folder.
class CliUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps a proxy set on the test machine from taking the requests meant for the local hub.
        // The value stays set for the rest of the test process.
        setenv("NO_PROXY", "127.0.0.1", 1);
        m_hub = std::make_unique<test_support::FakeHub>(m_certs.path());
        // The hook holds a pointer to the fixture and reads the hub when it is called, so the hub
        // must still be alive at each run.
        m_harness.adjust = [this](cli::CliContext& context) {
            context.update_feed.manifest_url = m_hub->url("/latest.json");
            context.update_feed.download_page = "https://sorvanel.invalid/download";
            // The hub uses its own certificate authority, which a client would not accept unless
            // told about it.
            context.update_feed.ca_file = m_hub->ca_file().string();
        };
    }
    test_support::ScratchFolder m_certs{"cli-feed"};
    std::unique_ptr<test_support::FakeHub> m_hub;
    CliHarness m_harness;
};

TEST(CliUpdateUnset, ABuildWithoutAFeedSaysSoInsteadOfFailingALookUp) {
    CliHarness harness;
    // Clears the address explicitly, so the test gives the same result in a build that has a feed.
    harness.adjust = [](cli::CliContext& context) { context.update_feed.manifest_url.clear(); };
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"update", "check"}, {"update"}})
        cli_test::expect_golden("error_update_no_feed", cli_test::transcript(harness.run(words)));
}

TEST_F(CliUpdate, ACheckTellsWhetherANewerVersionExistsWhateverTheWords) {
    // The entry for linux-x64 takes precedence over the general version: 1.2.0 is reported, not
    // 9.0.0.
    m_hub->serve("/latest.json", R"({"version":"9.0.0","platforms":{"linux-x64":"1.2.0"}})");
    const auto newer = m_harness.run({"update", "now"});
    // The current version is spelled out here and below, so a change of the program's version has
    // to be made in these texts too.
    EXPECT_EQ(newer.out,
              "current   1.1.0-beta.5\nlatest    1.2.0\nA newer version is available: "
              "https://sorvanel.invalid/download\n");
    // Without a platforms entry the general version is used. It equals the current one, and an
    // equal version is not offered as newer.
    m_hub->serve("/latest.json", R"({"version":"1.1.0-beta.5"})");
    EXPECT_EQ(m_harness.run({"update", "check"}).out,
              "current   1.1.0-beta.5\nlatest    1.1.0-beta.5\nThis is the latest version.\n");
}

TEST(CliDiagnostics, ASettingsRowStoredAsBytesIsReportedUnreadableInsteadOfFailingTheVerb) {
    CliHarness harness;
    {
        const auto store = storage::open(harness.data() / "sorvanel.db");
        auto db = storage::lock(*store);
        // The bytes 7b 7d spell "{}", which would be valid JSON as text. It is the column's type,
        // a blob, that makes the row unreadable, not its content.
        storage::Statement blob(db.connection(),
                                "INSERT OR REPLACE INTO settings (key, value) "
                                "VALUES ('app_settings', x'7b7d')");
        blob.execute();
    }
    const auto run = harness.run({"diagnostics"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The report names the error's code in place of the settings, and the lines for other parts,
    // such as the platform below, are still printed.
    EXPECT_NE(run.out.find("\nsettings         unreadable: storage\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\nplatform         linux "), std::string::npos) << run.out;
    // Other verbs still refuse to run on settings they cannot read.
    EXPECT_EQ(harness.run({"model", "list"}).status, 1);
}

TEST(CliDiagnostics, TheReportHoldsNoNameHomeOrChatText) {
    CliHarness harness;
    // The planted name is part of the home path and of both user variables, so a report that took
    // it from any of these places would show it.
    const fs::path home = harness.scratch().path() / "home" / "marguerite-planted";
    fs::create_directories(home);
    test_support::ScopedEnv home_env("HOME", home.string());
    test_support::ScopedEnv user_env("USER", "marguerite-planted");
    test_support::ScopedEnv logname_env("LOGNAME", "marguerite-planted");
    harness.install_tiny();
    {
        // The title and the message text are planted separately, since a report could leak one
        // without the other. The block closes the database before the run opens it.
        const auto storage = storage::open(harness.data() / "sorvanel.db");
        const auto conversation = storage::create_conversation(*storage, "Plans of marguerite");
        storage::append_message(*storage, conversation.id, core::Role::User, "my secret chat text");
    }
    const auto run = harness.run({"diagnostics"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Proves that the report does describe the installed model, so the searches below are not
    // passing on an empty text.
    EXPECT_NE(run.out.find("tiny"), std::string::npos);
    // Fragments are searched for rather than the full planted strings, so a shortened title or
    // message would be found as well.
    for (const char* planted : {"marguerite", "secret chat text", "Plans of"})
        EXPECT_EQ(run.out.find(planted), std::string::npos) << planted << "\n" << run.out;
}
