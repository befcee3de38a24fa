// Starting and stopping a server, against the fake for every fault and
// against the real server with the tiny model once.

#include "sorvanel/llama/server.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/platform/process_facts.hpp"
#include "sorvanel/platform/sockets.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace sorvanel::llama::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using runtime::KvCacheType;
using runtime::LoadPlan;
using test_support::place_fake_llama_server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the pieces of a server start one by one, then whole starts and stops. The first tests
// feed plain values to the argument builder, key maker, environment list, output reader and socket
// lookup. The ServerStart fixture then places a fake server whose scenario picks the fault, runs
// start_server() on a request for it, and looks at the process, the log, the ownership records and
// the fake's journal. The records folder is process-wide state, so it is pointed at a scratch
// folder before a start and reset afterwards.
std::vector<std::string> messages(const core::log::Capture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.events()) out.push_back(e.message);
    return out;
}

std::string all_text(const core::log::Capture& log) {
    std::string text;
    for (const auto& e : log.events()) text += core::log::format_line(e) + "\n";
    return text;
}

// The first two members are the same for every caller, so differences between results come from
// the option set alone.
capabilities::BackendCapabilities accepting(std::set<std::string> options) {
    return {std::nullopt, "v", std::move(options)};
}

// No cache type is set here, so arguments built from this plan carry no --cache-type options until
// a test adds one.
LoadPlan sample_plan() {
    LoadPlan plan;
    plan.context_length = 4096;
    plan.gpu_layers = 0;
    plan.threads = 4;
    plan.batch_size = 512;
    plan.ubatch_size = 256;
    plan.flash_attention = true;
    return plan;
}

TEST(ServerArguments, FollowThePlanAndTheAcceptedOptions) {
    auto plan = sample_plan();
    const auto all = capabilities::permissive_options();
    auto built = build_arguments("/m/model é.gguf", 8080, plan, all);
    // The whole list is compared in order. Zero GPU layers are passed as an explicit "0" instead
    // of being left out, and the non-ASCII model path goes through unchanged.
    EXPECT_THAT(built.args,
                ElementsAre("--model", "/m/model é.gguf", "--host", "127.0.0.1", "--port", "8080",
                            "--ctx-size", "4096", "--n-gpu-layers", "0", "--threads", "4",
                            "--batch-size", "512", "--ubatch-size", "256", "--parallel", "1",
                            "--no-webui", "--no-slots", "--cache-ram", "0", "--flash-attn", "on"));
    EXPECT_TRUE(built.skipped.empty());

    // One cache type in the plan sets both the key and the value option, and the pair comes last,
    // which is why the last four arguments are compared.
    plan.kv_cache_type = KvCacheType::Q8_0;
    built = build_arguments("m", 1, plan, all);
    EXPECT_THAT(std::vector(built.args.end() - 4, built.args.end()),
                ElementsAre("--cache-type-k", "q8_0", "--cache-type-v", "q8_0"));

    // "__all__" beside a name accepts only that name.
    built = build_arguments("m", 1, plan, accepting({"__all__", "--model"}));
    // --host and --port are passed although the accepted set lacks them: they do not depend on
    // what the backend accepts and are not noted as skipped either.
    EXPECT_THAT(built.args, ElementsAre("--model", "m", "--host", "127.0.0.1", "--port", "1"));
    // A skipped option is noted by its name without its value, and the two cache options are noted
    // together under --cache-type-k.
    EXPECT_THAT(built.skipped,
                ElementsAre("--ctx-size", "--n-gpu-layers", "--threads", "--batch-size",
                            "--ubatch-size", "--parallel", "--no-webui", "--no-slots",
                            "--cache-ram", "--flash-attn", "--cache-type-k"));

    // One cache option missing: neither passes, one name noted; flash
    // attention off is not noted even when refused.
    plan.flash_attention = false;
    built = build_arguments("m", 1, plan, accepting({"--cache-type-k", "--ctx-size"}));
    EXPECT_THAT(built.args, ElementsAre("--model", "m", "--host", "127.0.0.1", "--port", "1",
                                        "--ctx-size", "4096"));
    EXPECT_EQ(std::count(built.skipped.begin(), built.skipped.end(), "--cache-type-k"), 1);
    EXPECT_EQ(std::count(built.skipped.begin(), built.skipped.end(), "--flash-attn"), 0);
}

TEST(ServerKey, IsTwoVersionFourUuidsInHex) {
    const auto key = make_api_key();
    // Has to stop the test on failure, because the loop below indexes up to position 48.
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Without hyphens a UUID is 32 digits: digit 12 is the version, and digit 16 holds the variant
    // bits 10xx, so it is 8, 9, a or b. For the two halves that means positions 12 and 16, then 44
    // and 48.
    for (std::size_t half : {0u, 32u}) {
        EXPECT_EQ(key[half + 12], '4');
        EXPECT_NE(std::string("89ab").find(key[half + 16]), std::string::npos);
    }
    EXPECT_NE(make_api_key(), key);
}

TEST(ServerEnvironment, DropsTheUsersLlamaSettingsAndSetsOurs) {
    const test_support::ScopedEnv cache("LLAMA_ARG_CACHE_TYPE_K", "bf16");
    const test_support::ScopedEnv token("HF_TOKEN", "secret");
    const test_support::ScopedEnv device("MTMD_BACKEND_DEVICE", "x");
    const test_support::ScopedEnv key("LLAMA_API_KEY", "inherited");
    const auto changes = server_environment("k", "/ours/config");
    // A later change to a name overrides an earlier one in this map, so the checks see the final
    // effect even if a variable is first removed and then set. A change without a value stands for
    // removal.
    std::map<std::string, std::optional<std::string>> last;
    for (const auto& change : changes) last[change.name] = change.value;
    for (const char* name : {"LLAMA_ARG_CACHE_TYPE_K", "HF_TOKEN", "MTMD_BACKEND_DEVICE"}) {
        // Presence is asserted first because operator[] would insert an empty optional for an
        // absent name, and the next check would then pass without any removal in the list.
        ASSERT_TRUE(last.contains(name)) << name;
        EXPECT_FALSE(last[name]) << name;
    }
    EXPECT_EQ(last["LLAMA_API_KEY"], "k");
    EXPECT_EQ(last["XDG_CONFIG_HOME"], "/ours/config");
    // A variable that the list does not name is left as inherited, so PATH must not appear at all.
    EXPECT_FALSE(last.contains("PATH"));
}

// Runs the reader over `bytes` written to a pipe at once.
std::vector<std::string> lines_of(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto ring = std::make_shared<OutputRing>();
    auto latch = std::make_shared<ReadersLatch>(1);
    // The reader has to run before the writing starts: a pipe holds a limited amount, and a larger
    // input would block write() for good with nobody reading.
    std::thread reader(read_output_lines, platform::PipeReader(fds[0]), ring, latch);
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write() may take fewer bytes than offered, so the loop carries on from the count already
        // written.
        const auto n = ::write(fds[1], bytes.data() + written, bytes.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    // The reader finishes at end of file, which it sees once the write end is closed; joining
    // before the close would wait forever.
    reader.join();
    // The reader has returned by now, so its count on the latch must already be down and a wait of
    // zero is enough.
    EXPECT_TRUE(latch->wait_for(0ms));
    EXPECT_EQ(written, bytes.size()) << "the reader stopped draining";
    return ring->lines();
}

TEST(OutputReader, SplitsLinesAndKeepsTheLastFourHundred) {
    // A carriage return before the line feed is removed, an empty line is kept, and the unfinished
    // "c" is delivered at end of file.
    EXPECT_THAT(lines_of("a\r\nb\n\nc"), ElementsAre("a", "b", "", "c"));

    std::string many;
    for (int i = 0; i < 450; ++i) many += "line " + std::to_string(i) + "\n";
    const auto kept = lines_of(many);
    ASSERT_EQ(kept.size(), 400u);
    EXPECT_EQ(kept.front(), "line 50");
    EXPECT_EQ(kept.back(), "line 449");

    // An overlong line is cut at the bound and its remainder is thrown away up to the line feed;
    // if the remainder became lines of its own, more than two would come back.
    const auto cut = lines_of(std::string(20'000, 'x') + "\nnext\n");
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].size(), kMaxLineBytes);
    EXPECT_EQ(cut[1], "next");
}

TEST(OutputReader, StopsCollectingAtBadUtf8ButDrainsTheRest) {
    // 1 MiB after the bad line would block a writer on a pipe nobody reads.
    std::string rest;
    // 20,000 lines of 30 bytes make 600,000 bytes, far above the 64 KiB a Linux pipe holds by
    // default. That they were drained is checked inside lines_of(), by the count of bytes written.
    for (int i = 0; i < 20'000; ++i) rest += "more output that nobody keeps\n";
    EXPECT_THAT(lines_of("good\nbad \xff\n" + rest), ElementsAre("good"));
}

TEST(SocketTable, FindsTheLoopbackListenerOfAPort) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 01 00000000:00000000 00:00000000 00000000     0        "
        "0 111 1\n"
        "   1: 0A000001:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 222 1\n"
        "   2: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 333 1\n";
    EXPECT_EQ(platform::find_listener_inode(table, 8080), 333u);
    EXPECT_FALSE(platform::find_listener_inode(table, 8081));
}

// GoogleTest builds a new fixture object for each test, so every test has its own scratch folder
// and a counter that starts at 7.
class ServerStart : public ::testing::Test {
protected:
    // Must happen before any start, so that the ownership records land in the scratch folder.
    void SetUp() override {
        ownership::lock_records().state().folder = (m_scratch.path() / "backends").string();
    }
    void TearDown() override { ownership::lock_records().state().folder.reset(); }

    // Builds a request for a fake placed with the given scenario and remembers its path, so that a
    // test can read the journal afterwards. The ticket is the address of m_counter plus its value
    // now: raising the counter later makes the request stale, and the request must not outlive the
    // fixture.
    StartRequest request(const Json& scenario, const std::string& folder = "server") {
        m_server = place_fake_llama_server(m_scratch.path() / folder, scenario);
        StartRequest r;
        r.backend = {m_server.string(), "llama.cpp b0"};
        r.capabilities = capabilities::permissive_options();
        r.model_path = (m_scratch.path() / "model.gguf").string();
        r.model_id = "tiny";
        r.plan = sample_plan();
        r.ticket = {&m_counter, m_counter.load()};
        r.config_home = m_scratch.path() / "llama-config";
        r.poll_interval = 20ms;
        return r;
    }
    // Having no records path counts as having no records, so an empty result does not prove that a
    // file was read.
    std::vector<ownership::BackendRecord> records() {
        const auto path = ownership::records_path();
        return path ? ownership::read_records(*path) : std::vector<ownership::BackendRecord>{};
    }
    // Expects the start to fail and returns the message. A start that succeeds is reported as a
    // test failure, and its server is dropped at once because nothing keeps the result.
    std::string error_of(const StartRequest& r) {
        try {
            start_server(r);
        } catch (const core::CoreError& e) {
            EXPECT_EQ(e.kind(), core::ErrorKind::Runtime);
            return e.message();
        }
        ADD_FAILURE() << "the start succeeded";
        return {};
    }

    test_support::ScratchFolder m_scratch{"server"};
    fs::path m_server;
    std::atomic<std::uint64_t> m_counter{7};
};

TEST_F(ServerStart, WaitsThroughNotReadyAndHandsOutAServerWithANewKey) {
    core::log::Capture log;
    auto r = request({{"load_ms", 300}});
    auto first = start_server(r);
    // The bound stays 50 ms below the scenario's 300 ms to leave room for timing differences.
    EXPECT_GE(first->load_ms(), 250u);
    EXPECT_TRUE(platform::process_alive(first->pid()));
    EXPECT_TRUE(platform::port_listener_is(first->pid(), first->port()));
    EXPECT_EQ(records().size(), 1u);
    const auto props = read_props(*first);
    // 4096 is the context length of sample_plan(), so the plan's value made it to the server and
    // back.
    EXPECT_EQ(props_context(props), 4096u);

    // The key reaches the child's environment only: not its command line,
    // not the log.
    const auto cmdline =
        platform::try_read_file("/proc/" + std::to_string(first->pid()) + "/cmdline", 1 << 20);
    ASSERT_TRUE(cmdline);
    EXPECT_EQ(cmdline->find(first->api_key()), std::string::npos);
    EXPECT_EQ(all_text(log).find(first->api_key()), std::string::npos);
    const auto journal = test_support::fake_journal(m_server);
    ASSERT_FALSE(journal.empty());
    // Shows that the key did reach the child, without which the two searches above would prove
    // little.
    EXPECT_EQ(journal.front()["api_key"], first->api_key());

    // The same request can be used again because the counter has not moved. Both servers now run
    // at once, each with its own record and key.
    auto second = start_server(r);
    EXPECT_NE(second->api_key(), first->api_key());
    // The pid is copied first, since stop_server() takes the handle over.
    const std::uint32_t pid = first->pid();
    stop_server(std::move(first));
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_THAT(messages(log), ::testing::Contains("the inference backend stopped"));
    EXPECT_THAT(
        messages(log),
        ::testing::Not(::testing::Contains("the backend ignored the stop request; killing it")));
    second.reset();
    EXPECT_TRUE(records().empty());
}

// The load time runs from before the server is spawned: a slow start of the
// process and its output readers is part of what the user waits for.
TEST_F(ServerStart, TheLoadTimeCoversStartingTheServerAndItsReaders) {
    // With no load time in the fake, the 600 ms can only come from the delayed readers, so a clock
    // started after them would fail the check. The delay is set back to zero because it applies
    // beyond this one call.
    set_reader_start_delay_for_testing(600ms);
    auto server = start_server(request({{"load_ms", 0}}));
    set_reader_start_delay_for_testing(0ms);
    EXPECT_GE(server->load_ms(), 600u);
}

TEST_F(ServerStart, AnExitWhileLoadingGivesTheStatusAndTheLastLines) {
    // The 3 in the scenario is the exit status that must turn up in the message, and "tiny" is the
    // request's model_id.
    const auto message = error_of(request({{"load_ms", 50}, {"exit_while_loading", 3}}));
    EXPECT_THAT(message, HasSubstr("the backend exited with status 3 while loading tiny. "
                                   "Last output:\n"));
    EXPECT_THAT(message, HasSubstr("error loading model"));
    EXPECT_TRUE(records().empty());
}

TEST_F(ServerStart, GivesUpWhenTheLoadIsStoppedOrTakesTooLong) {
    auto r = request({{"never_ready", true}});
    r.ready_limit = 300ms;
    // The limit is printed in whole seconds, so 300 ms reads as 0.
    EXPECT_EQ(error_of(r), "tiny did not finish loading within 0 seconds");
    EXPECT_TRUE(records().empty());

    // A new request also brings back the default ready_limit; with the 300 ms kept, the time limit
    // could compete with the stop.
    r = request({{"never_ready", true}});
    // After 200 ms the counter goes from 7 to 8 while the ticket still holds 7, which ends the
    // wait in the start running on the main thread.
    std::thread stopper([this] {
        std::this_thread::sleep_for(200ms);
        ++m_counter;
    });
    EXPECT_EQ(error_of(r), "model loading was stopped");
    stopper.join();
    EXPECT_TRUE(records().empty());

    // A ticket already stale starts nothing.
    EXPECT_EQ(error_of(r), "model loading was stopped");
}

TEST_F(ServerStart, StopKillsAServerThatIgnoresTheRequest) {
    core::log::Capture log;
    auto server = start_server(request({{"ignore_sigterm", true}}));
    const std::uint32_t pid = server->pid();
    // The second argument is how long the server may take to obey before it is killed.
    stop_server(std::move(server), 300ms);
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_THAT(messages(log),
                ::testing::Contains("the backend ignored the stop request; killing it"));
    EXPECT_TRUE(records().empty());
}

TEST_F(ServerStart, DroppingARunningServerKillsIt) {
    core::log::Capture log;
    auto server = start_server(request({}));
    const std::uint32_t pid = server->pid();
    // Dropping the handle without stop_server() must end the process before reset() returns, as
    // the next line checks without waiting.
    server.reset();
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_THAT(messages(log), ::testing::Contains("backend dropped while running; killing it"));
    EXPECT_TRUE(records().empty());
}

TEST_F(ServerStart, TheListenerOfAPortIsTracedToItsProcess) {
    // What keeps the key from a program that took the port: the listener's
    // socket is found among the descriptors of its owner only.
    const auto other = place_fake_llama_server(m_scratch.path() / "other");
    const std::uint16_t port = platform::free_loopback_port();
    platform::SpawnOptions options;
    options.program = other.string();
    options.args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
    // Spawned directly instead of through start_server(), so this process has no server handle.
    // The loop below waits until it listens, since before that there is no socket to trace.
    auto squatter = platform::spawn(options);
    while (!platform::listening_socket_inode(port)) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(platform::port_listener_is(platform::current_pid(), port));
    EXPECT_TRUE(platform::port_listener_is(squatter.pid(), port));
    squatter.kill();
    // Reaps the killed child, which would otherwise stay behind as a zombie.
    squatter.wait();
}

TEST_F(ServerStart, APortAnsweredByAnotherProgramNeverSeesTheKey) {
    // The started process hands its port to a process of its own making that
    // answers /health: the listener is not the child's, so the start fails.
    const auto message = error_of(request({{"load_ms", 0}, {"foreign_listener", true}}));
    EXPECT_THAT(message, ::testing::StartsWith("another program answers on the backend's port "));
    EXPECT_TRUE(records().empty());
    // Only the keyless /health ever reached the other listener.
    int requests = 0;
    for (const auto& entry : test_support::fake_journal(m_server)) {
        if (entry["event"] != "request") continue;
        ++requests;
        EXPECT_EQ(entry["path"], "/health");
        EXPECT_FALSE(entry["with_key"].get<bool>());
    }
    // Without at least one request the checks in the loop would have passed on nothing.
    EXPECT_GE(requests, 1);
    // The child was ended, and with it the listener it made.
    const auto port =
        static_cast<std::uint16_t>(std::stoul(message.substr(message.rfind(' ') + 1)));
    // The listener is not a direct child of this test and cannot be waited for, so its port is
    // polled for up to 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && platform::listening_socket_inode(port); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(platform::listening_socket_inode(port));
}

TEST(PropsContext, ReadsTheContextTheServerAllocated) {
    // The nested n_ctx wins over the top-level one, which is used when the settings are absent or
    // not an object. The value must be an integer that fits 32 bits: 4294967296 is 2^32, one past
    // the largest, and -1, 4096.0 and "4096" are refused as well.
    const struct {
        const char* body;
        std::optional<std::uint32_t> context;
    } cases[] = {
        {R"({"default_generation_settings":{"n_ctx":4096},"n_ctx":1})", 4096},
        {R"({"n_ctx":8192})", 8192},
        {R"({"default_generation_settings":[],"n_ctx":8192})", 8192},
        {R"({"n_ctx":-1})", std::nullopt},
        {R"({"n_ctx":4096.0})", std::nullopt},
        {R"({"n_ctx":4294967296})", std::nullopt},
        {R"({"n_ctx":"4096"})", std::nullopt},
        {R"([4096])", std::nullopt},
        {"not json", std::nullopt},
        // Read strictly: a key given twice is no reply to trust.
        {R"({"n_ctx":1,"n_ctx":4096})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(props_context(c.body), c.context) << c.body;
    // Nesting past the reader's depth limit is refused, not recursed into.
    const std::string deep =
        R"({"n_ctx":4096,"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    // The brackets balance and n_ctx is valid, so depth is the one reason for the refusal.
    EXPECT_EQ(props_context(deep), std::nullopt);
}

TEST(RealServerStart, ServesTheTinyModelAndStopsLeavingNothing) {
    test_support::ScratchFolder scratch("real-server");
    // This test does not use the fixture, so it has to redirect the records folder and reset it at
    // the end itself.
    ownership::lock_records().state().folder = (scratch.path() / "backends").string();
    std::atomic<std::uint64_t> counter{0};
    StartRequest r;
    r.backend = {test_support::llama_server().string(), "llama.cpp b0"};
    // The options come from probing the real program, so the arguments are limited to what it
    // accepts, unlike the permissive set used with the fake.
    r.capabilities = capabilities::probe_capabilities(r.backend);
    r.model_path = test_support::tiny_model().string();
    r.model_id = "tiny";
    r.plan = sample_plan();
    // Differs from the 4096 of sample_plan(), so the props check below shows that the changed plan
    // was applied.
    r.plan.context_length = 256;
    r.plan.threads = 2;
    r.ticket = {&counter, 0};
    r.config_home = scratch.path() / "llama-config";
    auto server = start_server(r);
    EXPECT_EQ(props_context(read_props(*server)), 256u);
    const std::uint32_t pid = server->pid();
    stop_server(std::move(server));
    EXPECT_FALSE(platform::process_alive(pid));
    const auto path = ownership::records_path();
    EXPECT_TRUE(!path || ownership::read_records(*path).empty());
    ownership::lock_records().state().folder.reset();
}

}  // namespace
}  // namespace sorvanel::llama::server
