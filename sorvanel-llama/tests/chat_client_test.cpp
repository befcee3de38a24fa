// The chat-completion client against an in-process scripted server (every
// framing and fault case, fast), the fake inference server program (its fault
// switches) and the real server with the tiny model (one streamed answer).

#include "sorvanel/llama/chat_client.hpp"

#include "scripted_chat_server.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/sse.hpp"
#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scoped_env.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::llama::client {
namespace {

using namespace std::chrono_literals;
using core::json::Json;

using namespace testing;

// Sets role and content; the other members keep their defaults.
core::Message message(core::Role role, std::string content) {
    core::Message m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// The options stay at their defaults, so the first expected body below shows what an untouched
// request sends. The id is the one that the events are checked for.
GenerationRequest hello_request() {
    GenerationRequest request;
    request.id = "req-1";
    request.messages = {message(core::Role::User, "Hi")};
    return request;
}

// --- the request body --------------------------------------------------------

TEST(ChatRequestBody, FewestMembersAndEveryMember) {
    GenerationRequest request = hello_request();
    // Compared as text, so the order of members, sorted by name, counts as well. Floats are
    // widened to double before printing: 0.7 held as a float comes out as 0.699999988079071, while
    // 1.0 is exact.
    EXPECT_EQ(
        build_request_body(request),
        R"({"cache_prompt":true,"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],)"
        R"("repeat_penalty":1.0,"stream":true,"stream_options":{"include_usage":true},)"
        R"("temperature":0.699999988079071,"top_p":1.0})");

    // Sent as the first message with its blanks and line feed kept. Trimming would change the
    // expected text.
    request.system_prompt = "  Be brief.\n";
    request.messages.push_back(message(core::Role::Assistant, "Hello \"you\"\n"));
    auto& o = request.options;
    // One more than is sent: the body carries the first four, a to d.
    o.stop = {"a", "b", "c", "d", "e"};
    o.reasoning_effort = "high";
    o.top_k = 40;
    o.min_p = 0.05f;
    o.presence_penalty = -0.5f;
    o.temperature = 0.2f;
    o.top_p = 0.95f;
    o.repeat_penalty = 1.1f;
    // Above the ceiling, so the body says 32768.
    o.max_tokens = 100000;
    o.enable_thinking = true;
    // Neither this nor profile_applied appears in the expected body. The template argument comes
    // from enable_thinking alone.
    o.thinking = false;
    o.profile_applied = true;
    EXPECT_EQ(
        build_request_body(request),
        R"({"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":true,"reasoning_effort":"high"},)"
        R"("max_tokens":32768,"messages":[{"content":"  Be brief.\n","role":"system"},)"
        R"({"content":"Hi","role":"user"},{"content":"Hello \"you\"\n","role":"assistant"}],)"
        R"("min_p":0.05000000074505806,"presence_penalty":-0.5,"repeat_penalty":1.100000023841858,)"
        R"("stop":["a","b","c","d"],"stream":true,"stream_options":{"include_usage":true},)"
        R"("temperature":0.20000000298023224,"top_k":40,"top_p":0.949999988079071})");
    // The request itself keeps its values.
    EXPECT_EQ(request.options.max_tokens, 100000u);
    // The limits apply to the body that is built, so the request can be used again with its own
    // values.
    EXPECT_EQ(request.options.stop.size(), 5u);
}

TEST(ChatRequestBody, ClampsAndOptionalMembers) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*change)(GenerationRequest&);
        const char* expected_part;
        // Searched for in the whole body, so it must be text that no other member contains.
        const char* absent_part;
    };
    // A system prompt of blanks adds no message, and an effort outside the known words leaves out
    // the whole template object. Zero tokens is raised to 1. NaN has no form in JSON and is
    // written as null.
    const std::vector<Case> cases{
        {"blank system prompt", [](GenerationRequest& r) { r.system_prompt = " \t\n"; },
         R"("messages":[{"content":"Hi","role":"user"}])", "system"},
        {"unknown effort", [](GenerationRequest& r) { r.options.reasoning_effort = "extreme"; },
         "\"max_tokens\"", "chat_template_kwargs"},
        {"thinking off alone", [](GenerationRequest& r) { r.options.enable_thinking = false; },
         R"("chat_template_kwargs":{"enable_thinking":false},"max_tokens")", "reasoning_effort"},
        {"no tokens", [](GenerationRequest& r) { r.options.max_tokens = 0; }, R"("max_tokens":1,)",
         "\"stop\""},
        {"not finite",
         [](GenerationRequest& r) { r.options.min_p = std::numeric_limits<float>::quiet_NaN(); },
         R"("min_p":null,)", "nan"},
    };
    for (const auto& c : cases) {
        GenerationRequest request = hello_request();
        c.change(request);
        const std::string body = build_request_body(request);
        EXPECT_NE(body.find(c.expected_part), std::string::npos) << c.name << ": " << body;
        EXPECT_EQ(body.find(c.absent_part), std::string::npos) << c.name << ": " << body;
    }
}

// --- error answers -----------------------------------------------------------

TEST(ChatErrorBody, MessagesOfErrorAnswers) {
    // One character over the limit of 300, so the last one must be dropped.
    const std::string long_message(301, 'e');
    // These are 301 characters but 303 bytes. The cut keeps 299 letters and one whole é; a cut at
    // 300 bytes would split that é in half.
    const std::string long_wide = std::string(299, 'a') + "éé";
    struct Case {
        // Empty for an error that arrives inside a stream, where no status belongs to it.
        std::optional<std::uint16_t> status;
        std::string body;
        std::string message;
    };
    // The text comes from the error object or else from the whole value, and its blanks are
    // trimmed. A message that is not a string leaves the status alone. A context overflow is known
    // by its type or by its wording, and the two counts are quoted only if both are whole numbers
    // of zero or more, so 4096.0 and -1 drop them.
    const std::vector<Case> cases{
        {500, R"({"error":{"code":500,"message":" boom ","type":"server_error"}})",
         "the backend answered with status 500: boom"},
        {std::nullopt, R"({"error":{"message":"boom"}})", "the backend answered: boom"},
        {503, "Service Unavailable", "the backend answered with status 503"},
        {201, "", "the backend answered with status 201"},
        {204, "{}", "the backend answered with status 204"},
        {418, R"({"message":"whole value"})", "the backend answered with status 418: whole value"},
        {500, R"({"error":{"message":42}})", "the backend answered with status 500"},
        {500, R"({"error":{"message":")" + long_message + R"("}})",
         "the backend answered with status 500: " + long_message.substr(0, 300)},
        {500, R"({"error":{"message":")" + long_wide + R"("}})",
         "the backend answered with status 500: " + std::string(299, 'a') + "é"},
        {400,
         R"({"error":{"code":400,"message":"request (5000 tokens) exceeds the available context size (4096 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":5000,"n_ctx":4096}})",
         "the text is too long for the model's context window (5000 tokens for a 4096-token "
         "context)"},
        {400, R"({"error":{"message":"the prompt exceeds the available context"}})",
         "the text is too long for the model's context window"},
        {400,
         R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":5000,"n_ctx":4096.0}})",
         "the text is too long for the model's context window"},
        {400, R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":-1,"n_ctx":4096}})",
         "the text is too long for the model's context window"},
    };
    for (const auto& c : cases) {
        const auto error = read_error_body(c.status, c.body);
        EXPECT_EQ(error.kind(), core::ErrorKind::Runtime);
        EXPECT_EQ(error.message(), c.message) << c.body;
    }
}

// --- streams from a scripted server -----------------------------------------

CancelFlag no_cancel() { return std::make_shared<std::atomic<bool>>(false); }

// Joins a scripted server with a recorder of events. A test scripts the server first, then streams
// the greeting request through one of the two helpers and looks at what was recorded.
class ChatStream : public ::testing::Test {
protected:
    GenerationOutcome run(const CancelFlag& cancel = no_cancel()) {
        return stream_chat_completion(m_server.client(), hello_request(), cancel, m_seen.sink());
    }
    // Streams and returns the message of the error that must come. The events that arrived before
    // it stay in the recorder.
    std::string failure(const CancelFlag& cancel = no_cancel()) {
        try {
            run(cancel);
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.kind(), core::ErrorKind::Runtime);
            return error.message();
        }
        ADD_FAILURE() << "the stream did not fail";
        return {};
    }
    ScriptedServer m_server;
    // Adds up the events of all runs, so a test that streams more than once has to clear it in
    // between.
    Recorded m_seen;
};

TEST_F(ChatStream, SendsTheKeyAndTheBodyAndReadsAnAnswer) {
    // The first chunk has a role and null content and gives no event. The second gives two, a
    // reasoning piece and a token. The comment line gives none, and the finish reason is held
    // until Done at the end.
    m_server.script(
        200, {{data(R"({"choices":[{"delta":{"role":"assistant","content":null},"index":0}]})")},
              {data(R"({"choices":[{"delta":{"reasoning_content":"hm","content":"He"}}]})")},
              {content("llo")},
              {": keep-alive\n\n"},
              {data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})")},
              {data(R"({"choices":[],"usage":{"completion_tokens":9,"prompt_tokens":12},)"
                    R"("timings":{"predicted_ms":1.5}})")},
              {"data: [DONE]\n\n"}});
    // A proxy setting never takes the prompt and the key off this machine.
    const test_support::ScopedEnv proxy(
        "http_proxy", "http://127.0.0.1:" + std::to_string(platform::free_loopback_port()));
    // The proxy setting points to a free port, so a client that followed it would find no server
    // there and throw.
    const auto outcome = run();
    EXPECT_EQ(m_server.headers().find("Authorization")->second, "Bearer " + std::string(kKey));
    EXPECT_TRUE(m_server.headers().find("User-Agent")->second.starts_with("Sorvanel/"));
    EXPECT_EQ(m_server.headers().find("Content-Type")->second, "application/json");
    EXPECT_EQ(m_server.body(), build_request_body(hello_request()));
    EXPECT_TRUE(m_seen.started());
    // The recorder puts reasoning in brackets, which shows that it was kept apart from the answer
    // and came first.
    EXPECT_EQ(m_seen.text(), "[hm]Hello");
    EXPECT_EQ(m_seen.done(), FinishReason::Length);
    EXPECT_EQ(outcome.prompt_tokens, 12u);
    // The server's own count wins: the three pieces received would have given 3.
    EXPECT_EQ(outcome.completion_tokens, 9u);
    EXPECT_EQ(m_seen.events.size(), 5u);  // Started, Reasoning, Token, Token, Done
    for (const auto& event : m_seen.events)
        std::visit([](const auto& e) { EXPECT_EQ(e.request_id, "req-1"); }, event);
}

// A line is put together from whatever parts arrive, and its ending may be CR LF. The end of the
// body finishes an answer just as [DONE] does, and a last line without a line feed is still read.
TEST_F(ChatStream, FramingAndChunkCases) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string text;
        // Stop when the server gives no reason. A later reason replaces an earlier one, a null
        // leaves it alone, and an unknown word is read as Stop.
        FinishReason finish;
        // Without a count from the server the pieces are counted, reasoning included: one r and
        // one a make 2. A piece of one blank counts, an empty one does not.
        std::uint32_t completion_tokens;
        // Counts the chunks that could not be read. The four in that case are text after the
        // object, a number as content, a repeated member, and 4294967296 prompt tokens, which is
        // one more than 32 bits hold. The good chunk after them still arrives.
        std::size_t warnings;
    };
    const std::vector<Case> cases{
        {"lines split across reads, CR LF",
         {{"data: {\"choices\":[{\"delta\":{\"content\":\"a"},
          {"b\"}}]}\r"},
          {"\n\r\n"},
          {"data:[DONE]   \r\n"}},
         "ab",
         FinishReason::Stop,
         1,
         0},
        {"no [DONE], last line without a line feed",
         {{content("x")},
          {R"(data: {"choices":[{"delta":{"content":"y"},"finish_reason":"length"}]})"}},
         "xy",
         FinishReason::Length,
         2,
         0},
        {"lines after [DONE] are not read",
         {{content("x") + "data: [DONE]\n" + content("z")}},
         "x",
         FinishReason::Stop,
         1,
         0},
        {"unreadable chunks are skipped",
         {{data(R"({"choices":[]} x)")},
          {data(R"({"choices":[{"delta":{"content":1}}]})")},
          {data(R"({"choices":[],"choices":[]})")},
          {data(R"({"usage":{"prompt_tokens":4294967296}})")},
          {content("ok")}},
         "ok",
         FinishReason::Stop,
         1,
         4},
        {"ignored lines",
         {{"DATA: " + content("no")}, {"event: x\nid: 1\n: c\ndata:\n"}, {content("yes")}},
         "yes",
         FinishReason::Stop,
         1,
         0},
        {"blank pieces count, empty ones do not",
         {{content(" ")}, {content("")}, {data(R"({"choices":[{"delta":{"content":null}}]})")}},
         " ",
         FinishReason::Stop,
         1,
         0},
        {"finish reasons, null keeps the last",
         {{data(R"({"choices":[{"finish_reason":"abort"}]})")},
          {data(R"({"choices":[{"finish_reason":null}]})")}},
         "",
         FinishReason::Abort,
         0,
         0},
        {"other finish reasons read as stop",
         {{data(R"({"choices":[{"finish_reason":"length"}]})")},
          {data(R"({"choices":[{"finish_reason":"tool_calls"}]})")}},
         "",
         FinishReason::Stop,
         0,
         0},
        {"usage without completion count",
         {{data(R"({"choices":[{"delta":{"reasoning_content":"r"}}]})")},
          {content("a")},
          {data(R"({"usage":{"prompt_tokens":3}})")}},
         "[r]a",
         FinishReason::Stop,
         2,
         0},
        {"error object with a blank after the brace is a chunk",
         {{data(R"({ "error":{"message":"x"}})")}, {content("a")}},
         "a",
         FinishReason::Stop,
         1,
         0},
    };
    for (const auto& c : cases) {
        m_server.script(200, c.steps);
        // Server and recorder serve all the cases, so the events of the case before must go first.
        m_seen.clear();
        // Made anew in each round, so the warnings of one case don't add to the next.
        core::log::Capture capture;
        const auto outcome = run();
        EXPECT_EQ(m_seen.text(), c.text) << c.name;
        EXPECT_EQ(m_seen.done(), c.finish) << c.name;
        EXPECT_EQ(outcome.completion_tokens, c.completion_tokens) << c.name;
        EXPECT_EQ(capture.count(core::log::Level::Warn, "skipping an unreadable stream chunk"),
                  c.warnings)
            << c.name;
    }
}

TEST_F(ChatStream, FailuresAfterTheAnswerHead) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Cut breaks the connection in the middle of the body, while Clean ends it properly and
        // leaves the fault to the content.
        Ending ending;
        // Only the beginning is compared, since a broken connection adds wording of its own.
        std::string message;
    };
    // The last case sends the prefix and then a full limit of x without a line feed, so the line
    // is too long before its end is known. It must fail there and not go on collecting.
    const std::vector<Case> cases{
        {"body cut off mid-chunk",
         {{content("a")}, {"data: {\"cho"}},
         Ending::Cut,
         "the stream from the backend broke: "},
        {"line not UTF-8",
         {{content("a")}, {"data: \xff\xfe\n"}},
         Ending::Clean,
         "the stream from the backend broke: stream did not contain valid UTF-8"},
        {"error report as data",
         {{content("a")}, {data(R"({"error":{"message":"boom"}})")}},
         Ending::Clean,
         "the backend answered: boom"},
        {"error event of the server",
         {{content("a")}, {"error: {\"error\":{\"code\":500,\"message\":\"died\"}}\n\n"}},
         Ending::Clean,
         "the backend answered: died"},
        {"line beyond 1 MiB",
         {{"data: " + std::string(sse::kMaxLineBytes, 'x')}},
         Ending::Clean,
         "the stream from the backend broke: a line of the stream is longer than 1 MiB"},
    };
    for (const auto& c : cases) {
        m_server.script(200, c.steps, c.ending);
        m_seen.clear();
        const std::string message = failure();
        EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
        // The head with status 200 had arrived before the fault, so Started was already given out.
        EXPECT_TRUE(m_seen.started()) << c.name;
        EXPECT_EQ(m_seen.done(), std::nullopt) << c.name << ": no Done after a failure";
    }
}

// An answer with another status than 200 fails before Started, so a caller sees no event at all.
// This holds for 201 too.
TEST_F(ChatStream, ErrorAnswersGiveNoEvent) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // A message of 20000 characters is not shortened to 300 as a moderate one is; the error falls
    // back to the status alone. A body that is not valid UTF-8 ends the same way.
    const std::vector<Case> cases{
        {201, "", "the backend answered with status 201"},
        {500, R"({"error":{"message":"boom"}})", "the backend answered with status 500: boom"},
        {500, R"({"error":{"message":")" + std::string(20000, 'x') + "\"}}",
         "the backend answered with status 500"},
        {500, "{\"error\":{\"message\":\"\xff\"}}", "the backend answered with status 500"},
    };
    for (const auto& c : cases) {
        m_server.script(c.status, {{c.body}});
        m_seen.clear();
        EXPECT_EQ(failure(), c.message);
        EXPECT_TRUE(m_seen.events.empty());
    }
}

TEST(ChatStreamTransport, RefusedConnection) {
    // A free port with nothing listening on it, so the connection is turned away at once.
    const auto port = platform::free_loopback_port();
    Recorded seen;
    try {
        stream_chat_completion(new_client(port, kKey), hello_request(), no_cancel(), seen.sink());
        FAIL() << "no failure";
    } catch (const core::CoreError& error) {
        EXPECT_TRUE(error.message().starts_with("the backend refused the request: "))
            << error.message();
    }
    // No answer began, so not even Started may have been given out.
    EXPECT_TRUE(seen.events.empty());
}

TEST_F(ChatStream, SilentServerIsBrokenAfterTheIdleBound) {
    m_server.script(200, {{content("a")}, {content("b"), 3000ms}});
    auto client = m_server.client();
    // Shorter than the three seconds before the second piece, so the bound runs out while the
    // connection is still open.
    client.limits.idle = 1s;
    try {
        stream_chat_completion(client, hello_request(), no_cancel(), m_seen.sink());
        FAIL() << "no failure";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.message(),
                  "the stream from the backend broke: the backend sent nothing for 1 s");
    }
    // What came before the silence was already delivered and is not taken back.
    EXPECT_EQ(m_seen.text(), "a");
}

TEST_F(ChatStream, AServerThatIgnoresMaxTokensIsCutOffPastItsMargin) {
    // max_tokens 8 allows 8 + 64 pieces. The server would send 200 and then
    // hold the stream open; reading stops at the 73rd piece.
    std::string flood;
    // All 200 pieces are alike, so the length of the text tells how many were read.
    for (int i = 0; i < 200; ++i) flood += content("x");
    m_server.script(200, {{flood}, {content("late"), 3000ms}});
    auto request = hello_request();
    request.options.max_tokens = 8;
    EXPECT_EQ(piece_limit(request), 72u);
    core::log::Capture capture;
    const auto began = std::chrono::steady_clock::now();
    const auto outcome =
        stream_chat_completion(m_server.client(), request, no_cancel(), m_seen.sink());
    // Below the three seconds for which the server holds back its last piece, so passing shows
    // that the client left without waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    // The piece that goes over the limit is still delivered and counted, and reading stops after
    // it: 72 allowed, 73 seen.
    EXPECT_EQ(m_seen.text(), std::string(73, 'x'));
    // The server gave no reason here. The client reports Length itself, because the token limit is
    // what ended the answer.
    EXPECT_EQ(m_seen.done(), FinishReason::Length);
    EXPECT_EQ(outcome.completion_tokens, 73u);
    EXPECT_EQ(capture.count(core::log::Level::Warn,
                            "the backend went on past max_tokens; stopped reading"),
              1u);

    // Up to the margin the answer is the server's own: nothing is cut.
    m_seen.events.clear();
    // The pieces have equal length, so this cuts out exactly 72 of them. The [DONE] after them
    // must still be reached.
    m_server.script(200, {{flood.substr(0, 72 * content("x").size()) + "data: [DONE]\n\n"}});
    stream_chat_completion(m_server.client(), request, no_cancel(), m_seen.sink());
    EXPECT_EQ(m_seen.text(), std::string(72, 'x'));
    EXPECT_EQ(m_seen.done(), FinishReason::Stop);
}

// The token limit is first brought into 1 to 32768, then the margin is added. 0 gives 1 + 64 = 65,
// and 100 gives 164 because a quarter would be just 25. At 256 both margins are 64, 1000 gives
// 1000 + 250, and 100000 gives 32768 + 8192 = 40960.
TEST(ChatPieceLimit, AQuarterOfMaxTokensOrAtLeast64) {
    GenerationRequest request;
    for (const auto& [max, limit] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0, 65}, {100, 164}, {256, 320}, {1000, 1250}, {100000, 40960}}) {
        request.options.max_tokens = max;
        EXPECT_EQ(piece_limit(request), limit) << max;
    }
}

TEST_F(ChatStream, CancelWhileTheServerIsSilent) {
    // The second piece comes three seconds after the first, which leaves a silence for the cancel
    // to fall into.
    m_server.script(200, {{content("a")}, {content("b"), 3000ms}});
    auto cancel = no_cancel();
    // The flag is captured by value, so the thread shares its ownership and can raise it whenever
    // it wakes.
    std::thread raiser([cancel] {
        std::this_thread::sleep_for(300ms);
        cancel->store(true);
    });
    const auto began = std::chrono::steady_clock::now();
    const auto outcome = run(cancel);
    raiser.join();
    // The flag must be noticed while no data comes in. A client that looked at it only between
    // lines would need the full three seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    EXPECT_EQ(m_seen.text(), "a");
    // A cancel is a normal end: the call returns, Done arrives with Abort, and the piece already
    // received is counted.
    EXPECT_EQ(m_seen.done(), FinishReason::Abort);
    EXPECT_EQ(outcome.completion_tokens, 1u);
}

TEST_F(ChatStream, CancelBeforeTheFirstLineUsesNothing) {
    auto cancel = no_cancel();
    // Usage and text come together 300 ms after the head, which leaves time for the flag to go up
    // first.
    m_server.script(
        200, {{data(R"({"choices":[],"usage":{"prompt_tokens":7}})") + content("a"), 300ms}});
    // Raised from the callback as Started arrives, before any line is read.
    const auto outcome = stream_chat_completion(m_server.client(), hello_request(), cancel,
                                                [&](GenerationEvent event) {
                                                    if (std::holds_alternative<Started>(event))
                                                        cancel->store(true);
                                                    m_seen.events.push_back(std::move(event));
                                                });
    // Started and Done, with nothing between them.
    EXPECT_EQ(m_seen.events.size(), 2u);
    EXPECT_EQ(m_seen.done(), FinishReason::Abort);
    EXPECT_EQ(outcome.first_token_ms, 0u);
    // The server did send a count of 7, but its line came after the cancel and must not be used.
    EXPECT_EQ(outcome.prompt_tokens, 0u);
    EXPECT_EQ(outcome.completion_tokens, 0u);
}

TEST_F(ChatStream, CancelAfterTheLastLineKeepsTheFinish) {
    auto cancel = no_cancel();
    m_server.script(200,
                    {{data(R"({"choices":[{"finish_reason":"length"}]})") + "data: [DONE]\n"}});
    stream_chat_completion(m_server.client(), hello_request(), cancel, [&](GenerationEvent event) {
        // By the time Done is handed over its reason has been settled, so a cancel raised now
        // can't turn Length into Abort.
        if (std::holds_alternative<Done>(event)) cancel->store(true);
        m_seen.events.push_back(std::move(event));
    });
    EXPECT_EQ(m_seen.done(), FinishReason::Length);
}

// --- the fake inference server program --------------------------------------

class FakeServerStream : public ::testing::Test {
protected:
    // Starts a fake server with the given scenario and returns once it answers its health check
    // with 200, or fails after ten seconds. A child from an earlier start has to be stopped before
    // this is called again.
    void start(const Json& scenario) {
        // A folder per start: a program file that just ran may still be busy.
        m_path = test_support::place_fake_llama_server(
            m_scratch.path() / std::to_string(++m_starts), scenario);
        m_port = platform::free_loopback_port();
        m_child.emplace(test_support::start_fake_llama_server(m_path, m_port, std::string(kKey)));
        httplib::Client c("127.0.0.1", m_port);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            // The request fails outright until the server listens, so the result is tested before
            // its status is read. Any other status means that it is not ready yet.
            if (const auto r = c.Get("/health"); r && r->status == 200) return;
            std::this_thread::sleep_for(20ms);
        }
        // FAIL needs a function that returns void, and it leaves just this one, not the test that
        // called it.
        FAIL() << "the fake never served";
    }
    // Waiting after the kill collects the ended process, which would otherwise remain as a zombie.
    // Tests with several servers also call this by hand between two of them.
    void TearDown() override {
        if (m_child) {
            m_child->kill();
            m_child->wait();
        }
    }
    test_support::ScratchFolder m_scratch;
    std::filesystem::path m_path;
    std::uint16_t m_port = 0;
    int m_starts = 0;
    // Empty before the first start and after a reset, and the teardown then has nothing to stop.
    std::optional<platform::Child> m_child;
};

TEST_F(FakeServerStream, AnswersAndFaults) {
    struct Case {
        const char* name;
        Json scenario;
        // The text that must have arrived, also when the stream fails later: a cut after one piece
        // still leaves Hello.
        std::string text;
        // The beginning of the expected error, or empty when the stream must end well.
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases{
        {"reasoning and answer",
         {{"load_ms", 0},
          {"reasoning", {"think"}},
          {"reply", {"Hel", "lo"}},
          {"prompt_tokens", 21}},
         "[think]Hello",
         std::nullopt},
        {"no role chunk", {{"load_ms", 0}, {"no_role_chunk", true}}, "Hello world", std::nullopt},
        {"cut off",
         {{"load_ms", 0}, {"cut_after_pieces", 1}},
         "Hello",
         "the stream from the backend broke: "},
        {"error in the stream",
         {{"load_ms", 0}, {"stream_error_after_pieces", 1}, {"stream_error", "slot died"}},
         "Hello",
         "the backend answered: slot died"},
        {"context overflow",
         {{"load_ms", 0}, {"context_overflow", true}},
         "",
         "the text is too long for the model's context window (612 tokens for a 512-token "
         "context)"},
    };
    for (const auto& c : cases) {
        // Puts the case name on every failure in this round, those inside start included.
        SCOPED_TRACE(c.name);
        start(c.scenario);
        Recorded seen;
        try {
            const auto outcome = stream_chat_completion(new_client(m_port, kKey), hello_request(),
                                                        no_cancel(), seen.sink());
            // Reached when the stream ended without an error, which is wrong for a case that names
            // one.
            EXPECT_FALSE(c.failure);
            EXPECT_EQ(seen.done(), FinishReason::Stop);
            if (c.scenario.contains("prompt_tokens")) {
                EXPECT_EQ(outcome.prompt_tokens, 21u);
                // One reasoning piece and two reply pieces.
                EXPECT_EQ(outcome.completion_tokens, 3u);
            }
        } catch (const core::CoreError& error) {
            ASSERT_TRUE(c.failure) << error.message();
            EXPECT_TRUE(error.message().starts_with(*c.failure)) << error.message();
        }
        // Stands after the try block because the delivered text is checked for good and failed
        // streams alike.
        EXPECT_EQ(seen.text(), c.text);
        // Stops this server before the next start takes its place. The reset empties the holder,
        // so the teardown at the end of the test does not stop the same child twice.
        TearDown();
        m_child.reset();
    }
}

TEST_F(FakeServerStream, WrongKeyIsAnErrorAnswer) {
    start({{"load_ms", 0}});
    Recorded seen;
    try {
        // The fake was started with another key. The health check in start sends none and is still
        // answered, so the wrong key shows first in this request.
        stream_chat_completion(new_client(m_port, std::string(64, 'f')), hello_request(),
                               no_cancel(), seen.sink());
        FAIL() << "no failure";
    } catch (const core::CoreError& error) {
        EXPECT_TRUE(error.message().starts_with("the backend answered with status 401"))
            << error.message();
    }
}

// --- the real server ----------------------------------------------------------

TEST(RealServerStream, StreamsAnAnswerFromTheTinyModel) {
    const auto port = platform::free_loopback_port();
    platform::SpawnOptions options;
    options.program = test_support::llama_server().string();
    // A small context, no layers on a graphics card and a single slot keep the run light, so it
    // needs no accelerator. The server listens on the loopback address alone.
    options.args = {"--model",        test_support::tiny_model().string(),
                    "--host",         "127.0.0.1",
                    "--port",         std::to_string(port),
                    "--ctx-size",     "256",
                    "--n-gpu-layers", "0",
                    "--threads",      "2",
                    "--parallel",     "1",
                    "--no-webui"};
    // The key goes in through the environment, so it does not show among the program's arguments.
    options.env = {{"LLAMA_API_KEY", std::string(kKey)}};
    platform::Child child = platform::spawn(options);
    httplib::Client c("127.0.0.1", port);
    bool serving = false;
    // Loading a real model takes longer than starting the fake, hence a minute of patience and
    // slower polling.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !serving && std::chrono::steady_clock::now() < until;) {
        if (const auto r = c.Get("/health"); r && r->status == 200)
            serving = true;
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(serving);

    GenerationRequest request = hello_request();
    request.options.max_tokens = 8;
    // At zero the most likely token is chosen each time, which keeps the answer from varying with
    // chance.
    request.options.temperature = 0.0f;
    Recorded seen;
    // Declared outside the macro, because the checks below still need it after the guarded
    // statement.
    GenerationOutcome outcome;
    ASSERT_NO_THROW(outcome = stream_chat_completion(new_client(port, kKey), request, no_cancel(),
                                                     seen.sink()));
    child.kill();
    child.wait();
    EXPECT_TRUE(seen.started());
    // The model is stopped by the limit of 8 tokens before it ends by itself, so the reason is
    // Length and the count is exactly 8.
    EXPECT_EQ(seen.done(), FinishReason::Length);
    // The greeting and the chat template around it take up tokens, but how many depends on the
    // model, so any count above zero will do.
    EXPECT_GT(outcome.prompt_tokens, 0u);
    EXPECT_EQ(outcome.completion_tokens, 8u);
    EXPECT_FALSE(seen.text().empty());
}

}  // namespace
}  // namespace sorvanel::llama::client
