// The real llama-server that ./dev setup builds, serving the tiny model the
// build writes: the command line, the readiness and /props answers, the
// streamed chat answer and the context-overflow error that the runtime relies
// on. The fakes that cover the fault cases are checked against these answers.

#include "sorvanel/core/json.hpp"
#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::llama {
namespace {

using core::json::Json;

constexpr std::string_view kApiKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Passed as --ctx-size and expected back from /props. The overflow test relies on its prompt
// needing more tokens than this, so raise both together.
constexpr int kContext = 256;
// Sent as max_tokens and compared with the reported completion_tokens. A short prompt plus these 8
// tokens must fit in kContext, or the streaming test would end in the overflow error.
constexpr int kMaxTokens = 8;

std::string server_path() { return sorvanel::test_support::llama_server().string(); }

// Runs the binary once with a single argument and keeps both output streams. The time limit of 30
// seconds is for a binary that does not end by itself.
platform::CapturedOutput run_server_with(std::string argument) {
    platform::SpawnOptions options;
    options.program = server_path();
    options.args = {std::move(argument)};
    platform::CaptureLimits limits;
    limits.time_limit = std::chrono::seconds(30);
    return platform::run_captured(std::move(options), limits);
}

TEST(LlamaServerContract, VersionLineNamesTheBuild) {
    // The pattern lets other lines stand before the version line and accepts any build number, but
    // it pins the version and the commit, so moving to another build means changing it here.
    const auto run = run_server_with("--version");
    ASSERT_TRUE(run.status.success()) << run.status.describe();
    // The version check reads standard error first.
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex(R"((^|\n)version: 0\.9\.0 \(build [0-9]+, commit eaced9a\)\n)")))
        << run.err;
}

TEST(LlamaServerContract, HelpNamesEveryOptionAStartMayPass) {
    const auto run = run_server_with("--help");
    ASSERT_TRUE(run.status.success()) << run.status.describe();
    // Both streams are joined, so it does not matter which of them the help goes to.
    const std::string help = run.out + run.err;
    // The flash attention and cache type options are checked here although the live server below
    // is started without them.
    for (const char* option :
         {"--model", "--host", "--port", "--ctx-size", "--n-gpu-layers", "--threads",
          "--batch-size", "--ubatch-size", "--parallel", "--no-webui", "--no-slots", "--flash-attn",
          "--cache-type-k", "--cache-type-v"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

// One server for the suite, started the way the runtime starts one: the key
// in the environment, only loopback, the planned options on the command line.
class LlamaServerContractLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The port is picked before the spawn because it goes on the command line, and client()
        // later connects to the same number.
        s_port = platform::free_loopback_port();
        platform::SpawnOptions options;
        options.program = server_path();
        options.args = {"--model",        sorvanel::test_support::tiny_model().string(),
                        "--host",         "127.0.0.1",
                        "--port",         std::to_string(s_port),
                        "--ctx-size",     std::to_string(kContext),
                        "--n-gpu-layers", "0",
                        "--threads",      "2",
                        "--batch-size",   "64",
                        "--ubatch-size",  "64",
                        "--parallel",     "1",
                        "--no-webui",     "--no-slots"};
        options.env = {{"LLAMA_API_KEY", std::string(kApiKey)}};
        // The spawn does not show that the server answers yet. SetUp closes that gap by polling
        // before each test.
        s_server.emplace(platform::spawn(options));
    }
    static void TearDownTestSuite() {
        // The optional is still empty if the suite set-up did not get as far as the emplace. The
        // kill comes before the wait, which would otherwise block on a server that keeps running.
        if (s_server) {
            s_server->kill();
            s_server->wait();
            s_server.reset();
        }
    }

    static httplib::Client client() {
        httplib::Client c("127.0.0.1", s_port);
        c.set_connection_timeout(std::chrono::seconds(5));
        c.set_read_timeout(std::chrono::seconds(60));
        return c;
    }
    static httplib::Headers authorized() {
        return {{"Authorization", "Bearer " + std::string(kApiKey)}};
    }

    // Polls /health without a key, as the readiness wait does, for at most a minute.
    static bool wait_until_serving() {
        // The steady clock keeps the minute right even if the system time is changed meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // A server that has exited, for example over a bad option, is reported at once with
            // its status instead of using up the whole minute.
            if (auto status = s_server->try_wait()) {
                ADD_FAILURE() << "llama-server ended: " << status->describe();
                return false;
            }
            auto c = client();
            // Shortens the 60 seconds set by client(), so that one hanging request cannot take the
            // whole waiting time.
            c.set_read_timeout(std::chrono::seconds(5));
            // A refused connection gives an empty result and a server still loading gives another
            // status. Both mean another round after 120 ms.
            if (auto res = c.Get("/health"); res && res->status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
        return false;
    }

    // Once the server is up this costs one request. It also catches a server that died during an
    // earlier test, and the fatal assertion keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(wait_until_serving()) << "llama-server never served"; }

    // Static because GoogleTest builds a new fixture object for each test, while the port and the
    // process must last for the whole suite.
    static inline std::uint16_t s_port = 0;
    static inline std::optional<platform::Child> s_server;
};

TEST_F(LlamaServerContractLive, HealthIsOpenAndPropsTellTheContext) {
    auto c = client();
    const auto health = c.Get("/health");
    ASSERT_TRUE(health);
    // The whole value is compared, so an extra member in the answer would fail the test too.
    EXPECT_EQ(core::json::parse_strict_value(health->body), Json({{"status", "ok"}}));

    const auto props = c.Get("/props", authorized());
    ASSERT_TRUE(props);
    ASSERT_EQ(props->status, 200);
    const Json body = Json::parse(props->body);
    // With --parallel 1 there is one slot, so the full 256 is expected back rather than a share of
    // it.
    EXPECT_EQ(body["default_generation_settings"]["n_ctx"], kContext);

    // The same request without the header. The 401 shows that the key guards /props, while /health
    // above answered without one.
    const auto refused = c.Get("/props");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

// The request body the chat client writes, members in ascending key order.
std::string chat_body(const std::string& text) {
    // The assignments follow the key order themselves, so the top-level order holds whether Json
    // sorts its members or keeps them as inserted.
    Json body = Json::object();
    body["cache_prompt"] = true;
    body["max_tokens"] = kMaxTokens;
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", text}}});
    body["repeat_penalty"] = 1.1;
    body["stream"] = true;
    // Asks for token counts in the stream. The streaming test reads its usage values from the
    // chunk this adds.
    body["stream_options"] = Json{{"include_usage", true}};
    body["temperature"] = 0.7;
    body["top_p"] = 0.9;
    return body.dump();
}

// A status of 0 means that the request did not complete, which no HTTP answer can produce.
struct Streamed {
    int status = 0;
    std::string body;
};

Streamed post_chat(httplib::Client& c, const std::string& body, const httplib::Headers& headers) {
    Streamed out;
    httplib::Request request;
    request.method = "POST";
    request.path = "/v1/chat/completions";
    request.headers = headers;
    request.set_header("Content-Type", "application/json");
    request.body = body;
    // The receiver collects the body piece by piece, error answers included, so callers read it
    // from Streamed and not from the response. Returning true keeps the transfer going.
    request.content_receiver = [&out](const char* data, std::size_t size, std::uint64_t,
                                      std::uint64_t) {
        out.body.append(data, size);
        return true;
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    if (c.send(request, response, error)) out.status = response.status;
    return out;
}

TEST_F(LlamaServerContractLive, StreamsAChatAnswerAsDataLinesEndingWithDone) {
    auto c = client();
    const Streamed answer = post_chat(c, chat_body("hello world"), authorized());
    ASSERT_EQ(answer.status, 200) << answer.body;

    // Events are "data: ..." lines separated by blank lines; the last is [DONE].
    std::vector<std::string> data;
    std::istringstream lines(answer.body);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        ASSERT_EQ(line.rfind("data: ", 0), 0u) << line;
        // Drops the six characters of "data: ", so "data: [DONE]" becomes "[DONE]".
        data.push_back(line.substr(6));
    }
    ASSERT_GE(data.size(), 3u) << answer.body;
    EXPECT_EQ(data.back(), "[DONE]");
    // The end marker is not JSON and would fail the strict parse below.
    data.pop_back();

    std::string text, finish;
    std::optional<Json> usage;
    for (const std::string& event : data) {
        const Json chunk = core::json::parse_strict_value(event);
        EXPECT_EQ(chunk["object"], "chat.completion.chunk");
        // The chunk that carries the usage may have an empty choices array, and then this loop
        // does nothing.
        for (const Json& choice : chunk["choices"]) {
            const Json& delta = choice["delta"];
            // A delta may carry just the role, or a null content, so the type is checked before
            // the text is taken.
            if (delta.contains("content") && delta["content"].is_string())
                text += delta["content"].get<std::string>();
            if (choice["finish_reason"].is_string()) finish = choice["finish_reason"];
        }
        if (chunk.contains("usage") && !chunk["usage"].is_null()) usage = chunk["usage"];
    }
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(finish, "length");  // random weights never choose to stop in time
    ASSERT_TRUE(usage);
    EXPECT_EQ((*usage)["completion_tokens"], kMaxTokens);
    EXPECT_GT((*usage)["prompt_tokens"].get<int>(), 0);
}

TEST_F(LlamaServerContractLive, ChatWithoutTheKeyIsRefused) {
    auto c = client();
    // post_chat still sets the content type, so the missing key is what sets this request apart
    // from an accepted one.
    const Streamed answer = post_chat(c, chat_body("hello"), {});
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(Json::parse(answer.body)["error"]["type"], "authentication_error");
}

TEST_F(LlamaServerContractLive, PromptLongerThanTheContextIsAnOverflowError) {
    std::string text;
    // This makes 600 words, well over the 256 tokens of the context at about one token per word.
    for (int i = 0; i < 300; ++i) text += "hello world ";
    auto c = client();
    const Streamed answer = post_chat(c, chat_body(text), authorized());
    EXPECT_EQ(answer.status, 400);
    const Json error = Json::parse(answer.body)["error"];
    EXPECT_EQ(error["type"], "exceed_context_size_error");
    EXPECT_NE(error["message"].get<std::string>().find("exceeds the available context"),
              std::string::npos)
        << error.dump();
}

}  // namespace
}  // namespace sorvanel::llama
