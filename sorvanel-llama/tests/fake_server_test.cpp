// The fake server's fault switches do what the tests that will rely on them
// expect: each scenario is started once and observed from outside, over
// loopback and through its exit status and journal.

#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace sorvanel::llama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::ScratchFolder;

// start() hands this key to the server and stream() sends it back as the bearer token. Both must
// use the same constant, or the chat request would be answered as unauthorized.
constexpr const char* kKey = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";

class FakeServer : public ::testing::Test {
protected:
    // Starts the fake in server mode with `scenario`, standard error piped.
    void start(const Json& scenario) {
        // A folder per start: a program file that just ran may not be
        // rewritten at once.
        m_path = test_support::place_fake_llama_server(
            m_scratch.path() / std::to_string(++m_starts), scenario);
        // client() reads m_port on each call, so a client made before a later start() keeps
        // pointing at the earlier server.
        m_port = platform::free_loopback_port();
        // The new process is started before emplace destroys the Child of an earlier start().
        // Whatever a test wants from the earlier one, such as its exit status, it must read before
        // calling start() again.
        m_child.emplace(
            test_support::start_fake_llama_server(m_path, m_port, kKey, platform::Output::Pipe));
    }
    // The read timeout must stay above the longest silence a scenario asks for (stall_ms is 200
    // here), or a stall would look like a cut connection.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", m_port);
        c.set_connection_timeout(5s);
        c.set_read_timeout(10s);
        return c;
    }
    // The /health statuses until 200 or the end of `limit`.
    std::vector<int> health_until_ready(std::chrono::milliseconds limit) {
        std::vector<int> seen;
        const auto until = std::chrono::steady_clock::now() + limit;
        auto c = client();
        while (std::chrono::steady_clock::now() < until) {
            // A failed request gives an empty result and is skipped, so the time before the server
            // listens leaves no trace in `seen`.
            if (const auto r = c.Get("/health")) {
                // Only changes are kept: answers of 503, 503, 503, 200 give {503, 200}, whatever
                // the number of polls.
                if (seen.empty() || seen.back() != r->status) seen.push_back(r->status);
                if (r->status == 200) break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return seen;
    }
    // The body as far as it came, also when the connection was cut.
    std::string stream(const std::string& body = R"({"stream":true,"messages":[]})") {
        auto c = client();
        httplib::Request request;
        request.method = "POST";
        request.path = "/v1/chat/completions";
        request.headers = {{"Authorization", std::string("Bearer ") + kKey},
                           {"Content-Type", "application/json"}};
        request.body = body;
        std::string received;
        // Pieces are collected as they arrive, so what came before a cut is kept. Returning true
        // asks for the next piece.
        request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                       std::uint64_t) {
            received.append(data, size);
            return true;
        };
        httplib::Response response;
        httplib::Error error = httplib::Error::Success;
        // The result and `error` are left unread because a broken connection is an expected
        // outcome in some scenarios. The tests judge by the bytes received.
        c.send(request, response, error);
        return received;
    }
    // Polls rather than blocks, so a server that keeps running gives nullopt at the limit instead
    // of hanging the test.
    std::optional<platform::ExitStatus> exit_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (auto status = m_child->try_wait()) return status;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Members are destroyed in reverse order, so m_child goes before the folder that holds its
    // program file. Keep m_child declared after m_scratch.
    ScratchFolder m_scratch;
    fs::path m_path;
    std::uint16_t m_port = 0;
    int m_starts = 0;
    std::optional<platform::Child> m_child;
};

TEST_F(FakeServer, LoadsThenServesAndJournalsTheKeyAndRequests) {
    start({{"load_ms", 300}});
    // A load of 300 ms leaves room for several polls 20 ms apart, so at least one should meet the
    // 503 before the 200.
    EXPECT_EQ(health_until_ready(10s), (std::vector<int>{503, 200}));
    auto c = client();
    EXPECT_EQ(c.Get("/props")->status, 401);
    EXPECT_EQ(c.Get("/props", {{"Authorization", "Bearer wrong"}})->status, 401);
    EXPECT_NE(stream().find("data: [DONE]"), std::string::npos);

    const auto journal = test_support::fake_journal(m_path);
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[0]["api_key"], kKey);
    std::vector<std::pair<std::string, bool>> requests;
    for (const auto& entry : journal) {
        // Health requests are left out because their number depends on the timing of the polls.
        // The rest must appear in the order sent.
        if (entry["event"] == "request" && entry["path"] != "/health")
            requests.emplace_back(entry["path"], entry["authorized"]);
    }
    EXPECT_EQ(requests, (std::vector<std::pair<std::string, bool>>{
                            {"/props", false}, {"/props", false}, {"/v1/chat/completions", true}}));
}

TEST_F(FakeServer, NeverReadyStaysLoading) {
    start({{"load_ms", 0}, {"never_ready", true}});
    // The poll runs for its full 500 ms. A single 200 in that time would be appended and break the
    // equality, even though load_ms is 0.
    EXPECT_EQ(health_until_ready(500ms), (std::vector<int>{503}));
}

TEST_F(FakeServer, ExitsWhileLoadingOrCrashesOnceReady) {
    start({{"load_ms", 100}, {"exit_while_loading", 7}});
    EXPECT_EQ(exit_within(10s), platform::ExitStatus::exited(7));

    // The exit code differs from the 7 above, so the status of the first server cannot pass for
    // that of the second.
    start({{"load_ms", 0}, {"crash_after_ready_ms", 100}, {"crash_exit_code", 5}});
    EXPECT_EQ(exit_within(10s), platform::ExitStatus::exited(5));
}

TEST_F(FakeServer, IgnoresTerminationWhenAskedAndOnlyThen) {
    start({{"ignore_sigterm", true}});
    // Waiting for readiness makes sure the signal meets a server that is fully up, not one still
    // starting.
    health_until_ready(10s);
    m_child->terminate();
    EXPECT_FALSE(exit_within(300ms));
    // SIGKILL cannot be caught or ignored, so it ends the server whatever the scenario says and
    // adds no journal entry. The SIGTERM entry therefore stays last.
    m_child->kill();
    EXPECT_EQ(m_child->wait(), platform::ExitStatus::signaled(SIGKILL));
    const auto journal = test_support::fake_journal(m_path);
    EXPECT_EQ(journal.back(), (Json{{"event", "signal"}, {"signal", SIGTERM}, {"ignored", true}}));

    // The same steps without the switch must end in a normal exit with 0, which shows that the
    // switch caused the survival above.
    start({});
    health_until_ready(10s);
    m_child->terminate();
    EXPECT_EQ(exit_within(10s), platform::ExitStatus::exited(0));
}

TEST_F(FakeServer, WritesLogLinesThatAreNotUtf8) {
    start({{"load_ms", 0}, {"non_utf8_output", true}, {"crash_after_ready_ms", 50}});
    // Once the server has exited, its end of the pipe is closed and read_all() can reach the end
    // of the output.
    exit_within(10s);
    const std::string err = m_child->take_stderr()->read_all();
    // The bytes 0xff and 0xfe do not occur in valid UTF-8, so finding them shows that the output
    // passed through the pipe unchanged.
    EXPECT_NE(err.find("odd bytes \xff\xfe"), std::string::npos) << err;
    EXPECT_NE(err.find(" I srv  server_run_i: model loaded\n"), std::string::npos) << err;
}

TEST_F(FakeServer, StreamFaults) {
    // Each case names a text the body must contain and one it must not. The second tells a fault
    // from a normal stream: a cut after one piece still has "Hello" but no [DONE].
    const struct {
        const char* name;
        Json scenario;
        std::string must_hold;
        std::string must_lack;
    } cases[] = {
        {"stall", {{"stall_after_pieces", 1}, {"stall_ms", 200}}, "data: [DONE]", "error:"},
        {"cut off", {{"cut_after_pieces", 1}}, R"("content":"Hello")", "[DONE]"},
        {"error event",
         {{"stream_error_after_pieces", 1}, {"stream_error", "out of memory"}},
         R"(error: {"error":{"code":500,"message":"out of memory","type":"server_error"}})",
         "[DONE]"},
        {"no role chunk",
         {{"no_role_chunk", true}},
         R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":"Hello"}}])",
         R"("role")"},
        {"reasoning first", {{"reasoning", {"hm"}}}, R"({"reasoning_content":"hm"})", "error:"},
        {"context overflow",
         {{"context_overflow", true}},
         R"("type":"exceed_context_size_error","n_prompt_tokens":612,"n_ctx":512)",
         "data:"},
    };
    for (const auto& c : cases) {
        start(c.scenario);
        health_until_ready(10s);
        const std::string body = stream();
        EXPECT_NE(body.find(c.must_hold), std::string::npos) << c.name << ": " << body;
        EXPECT_EQ(body.find(c.must_lack), std::string::npos) << c.name << ": " << body;
        // Lets go of this server before the next start(), which would otherwise do so only after
        // starting the new one.
        m_child.reset();
    }
}

}  // namespace
}  // namespace sorvanel::llama
