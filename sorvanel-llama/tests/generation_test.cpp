// Generations through the runtime: the checks before streaming, one stream at
// a time, cancels while queued, mid-stream and after the end, the second
// attempt without thinking, and plug-in generations with their deadline.
// The scripted server answers for speed and exact timing; the fake server
// program stands in for a load, and the real server answers once.

#include "sorvanel/llama/generation.hpp"

#include "runtime_fixture.hpp"
#include "scripted_chat_server.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace sorvanel::llama::runtime {
namespace {

using namespace std::chrono_literals;
using namespace llama::testing;
using client::FinishReason;
using client::GenerationRequest;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The defaults match the rest of the fixture: "tiny" is the model serving() sets up and "req-1"
// the id the cancel tests name. Tests with two generations at once pass their own ids, except
// where sharing one is the point.
GenerationRequest hello(std::string id = "req-1", std::string model_id = "tiny") {
    GenerationRequest request;
    request.id = std::move(id);
    request.model_id = std::move(model_id);
    core::Message message;
    message.role = core::Role::User;
    message.content = "Hi";
    request.messages = {message};
    return request;
}

// Waits until `ready` holds, for at most 10 s.
void wait_until(const std::function<bool()>& ready) {
    // `ready` is asked once more after the loop, so it must stay true once it has become true. A
    // failed ASSERT here returns from this helper only; the calling test records the failure and
    // goes on.
    const auto until = Clock::now() + 10s;
    while (!ready() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(ready());
}

class Generation : public RuntimeFixture {
protected:
    Generation() : RuntimeFixture("generation") {}

    // A runtime serving "tiny" from the scripted server. The server process
    // it owns only has to stay alive; the answers come from the script.
    Runtime& serving(core::ThinkingMode mode = core::ThinkingMode::No,
                     core::ModelProfile profile = {}) {
        // The program named here is not run by this helper: the Running state is put together by
        // hand below, without a load.
        auto& rt = runtime_with({"/bin/true", "llama.cpp b0"});
        platform::SpawnOptions stand_in;
        stand_in.program = "/bin/sleep";
        stand_in.args = {"600"};
        auto running = std::make_unique<RunningModel>();
        // The process and the port belong to different things. Requests go to the port of
        // m_server, while stopping the model acts on the sleeping process.
        running->server_handle = std::make_unique<server::RunningBackend>(
            platform::spawn(stand_in), m_server.port(), LoadPlan{}, "tiny", std::string(kKey));
        // Must equal the model id in hello(), or generate() refuses the request because the
        // selected model changed.
        running->loaded.model_id = "tiny";
        // The mode decides whether a request carries thinking switches, whether its token limit is
        // raised and whether a second attempt may follow.
        running->loaded.thinking = mode;
        running->model_profile = std::move(profile);
        *rt.lock_state() = state::Running{std::move(running)};
        return rt;
    }

    // The tiny model installed, and a runtime whose server is the fake or
    // the real one.
    Runtime& with_server(const Json& scenario, Server server = Server::Fake) {
        install("tiny");
        return runtime(scenario, server);
    }

    // The bodies in the order the server lists them. A body that is not JSON throws here and fails
    // the test.
    std::vector<Json> bodies() const {
        std::vector<Json> out;
        for (const auto& body : m_server.bodies()) out.push_back(Json::parse(body));
        return out;
    }

    ScriptedServer m_server;
};

// --- checks before streaming -------------------------------------------------

TEST_F(Generation, RefusalsBeforeStreamingPassNoEventAndLeaveNothingBehind) {
    // `change` runs once a model is being served and spoils either the request or the runtime's
    // state, so each case differs from a working generation in one point.
    struct Case {
        const char* name;
        std::function<void(Runtime&, GenerationRequest&)> change;
        std::string error;
    };
    // The message stored in a Failed state already has its own prefix and the refusal puts another
    // in front, so the last case expects "runtime error:" twice.
    const std::vector<Case> cases{
        {"no messages", [](Runtime&, GenerationRequest& r) { r.messages.clear(); },
         "invalid input: a completion needs at least one message"},
        {"another model", [](Runtime&, GenerationRequest& r) { r.model_id = "other"; },
         "runtime error: the selected model changed before the request could run"},
        {"nothing loaded", [](Runtime& rt, GenerationRequest&) { unload_current(rt); },
         "runtime error: no model is loaded; choose one in Models"},
        {"still loading",
         [](Runtime& rt, GenerationRequest&) { *rt.lock_state() = state::Loading{"tiny"}; },
         "runtime error: no model is loaded; choose one in Models"},
        {"failed",
         [](Runtime& rt, GenerationRequest&) {
             *rt.lock_state() = state::Failed{"runtime", "runtime error: it broke"};
         },
         "runtime error: runtime error: it broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the runtime back into Running, so the state one case left behind does not decide
        // the next.
        auto& rt = serving();
        auto request = hello();
        c.change(rt, request);
        Recorded seen;
        EXPECT_EQ(error_of([&] { generate(rt, request, seen.sink()); }), c.error);
        EXPECT_TRUE(seen.all().empty());
        EXPECT_EQ(rt.generations_in_flight.load(), 0u);
        // The cancel looks the id up in the registry, so "not found" shows that the refused
        // request left no entry there.
        EXPECT_EQ(error_of([&] { cancel_generation(rt, "req-1"); }),
                  "not found: no generation in flight with id req-1");
    }
    // m_server is shared by the cases, so one check after the loop shows that none of the refused
    // requests reached it.
    EXPECT_TRUE(m_server.bodies().empty());
}

TEST_F(Generation, StreamsWithTheProfileAppliedOnceAndCountsTheStreamInFlight) {
    // The two samplings differ on purpose: the plain one sets a top_k of 20, the thinking one has
    // no top_k but a min_p. The body sent then shows which of them was applied.
    core::ModelProfile profile;
    profile.sampling = core::Sampling{0.3f, 0.8f, 20, std::nullopt, std::nullopt, std::nullopt};
    profile.sampling_thinking =
        core::Sampling{0.6f, std::nullopt, std::nullopt, 0.05f, std::nullopt, std::nullopt};
    auto& rt = serving(core::ThinkingMode::Optional, profile);
    std::uint64_t in_flight_while_streaming = 0;
    m_server.script(200,
                    {{reasoning("hm")}, {content("Hello")}, {usage(9, 2)}, {"data: [DONE]\n"}});
    auto request = hello();
    request.options.thinking = true;
    request.options.max_tokens = 100;
    request.options.top_k = 7;
    const auto before = rt.last_activity();
    Recorded seen;
    // The counter is back to 0 when generate() returns, so it has to be read inside the sink,
    // while the stream is open.
    const auto outcome = generate(rt, request, [&](client::GenerationEvent event) {
        in_flight_while_streaming = rt.generations_in_flight.load();
        seen.sink()(std::move(event));
    });
    // The recorder writes reasoning in brackets, which keeps it apart from the answer in one
    // string.
    EXPECT_EQ(seen.text(), "[hm]Hello");
    EXPECT_EQ(seen.done(), FinishReason::Stop);
    EXPECT_EQ(outcome.prompt_tokens, 9u);
    EXPECT_EQ(outcome.completion_tokens, 2u);
    EXPECT_EQ(in_flight_while_streaming, 1u);
    EXPECT_EQ(rt.generations_in_flight.load(), 0u);
    // The idle unload measures from last_activity(), so a generation must move it forward or a
    // model in use could count as idle.
    EXPECT_GT(rt.last_activity(), before);

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["chat_template_kwargs"], (Json{{"enable_thinking", true}}));
    // The 100 tokens asked for plus an allowance of 2048 for thinking. Without it the reasoning
    // could use up the limit before any answer.
    EXPECT_EQ(sent[0]["max_tokens"], 2148);
    EXPECT_FLOAT_EQ(sent[0]["temperature"].get<float>(), 0.6f);
    EXPECT_FLOAT_EQ(sent[0]["min_p"].get<float>(), 0.05f);
    EXPECT_FALSE(sent[0].contains("top_k"));  // the profile's sampling has none

    // A request whose profile was already applied is sent as it stands.
    request.options.profile_applied = true;
    Recorded again;
    generate(rt, request, again.sink());
    // With the profile marked as applied, neither the allowance nor the sampling is put on again:
    // 100 stays 100 instead of 2148, and the request's own top_k of 7 survives.
    EXPECT_EQ(bodies().back()["max_tokens"], 100);
    EXPECT_EQ(bodies().back()["top_k"], 7);
}

// --- cancellation ------------------------------------------------------------

TEST_F(Generation, ACancelWhileQueuedEndsTheWaitingGenerationWithoutEvents) {
    auto& rt = serving();
    // The 500 ms before "b" keep the first stream open long enough for the second generation to
    // queue and be cancelled.
    m_server.script(200, {{content("a")}, {content("b"), 500ms}});
    Recorded first_seen;
    std::thread first([&] { generate(rt, hello("first"), first_seen.sink()); });
    // The first must already be streaming, or the one meant to wait could get its turn first.
    wait_until([&] { return first_seen.started(); });

    Recorded queued_seen;
    std::string queued_error;
    std::thread queued([&] {
        queued_error = error_of([&] { generate(rt, hello("queued"), queued_seen.sink()); });
    });
    // A generation enters the registry before it waits for its turn, which is what makes a queued
    // one cancellable.
    wait_until([&] { return rt.cancel_registry.contains("queued"); });
    cancel_generation(rt, "queued");
    queued.join();
    first.join();

    // A cancel before the stream begins comes as an error, not as a Done with Abort: no Started
    // was passed, so there is no event sequence to close.
    EXPECT_EQ(queued_error, "runtime error: generation was cancelled");
    EXPECT_TRUE(queued_seen.all().empty());
    EXPECT_EQ(first_seen.text(), "ab");
    // The script has no [DONE] line, and the end of the stream still counts as Stop.
    EXPECT_EQ(first_seen.done(), FinishReason::Stop);
    // One body means that the queued request never reached the server.
    EXPECT_EQ(m_server.bodies().size(), 1u);
    EXPECT_FALSE(rt.cancel_registry.contains("queued"));
}

TEST_F(Generation, ACancelMidStreamEndsItAsAbortAndAfterTheEndFindsNothing) {
    auto& rt = serving();
    // The pauses of 400 ms leave time for both cancels after "a" has arrived and before the stream
    // could end by itself.
    m_server.script(200, {{content("a")}, {content("b"), 400ms}, {"data: [DONE]\n", 400ms}});
    Recorded seen;
    client::GenerationOutcome outcome;
    std::thread streaming([&] { outcome = generate(rt, hello(), seen.sink()); });
    wait_until([&] { return seen.count<client::Token>() == 1; });
    cancel_generation(rt, "req-1");
    cancel_generation(rt, "req-1");  // a second cancel before the end is no error
    streaming.join();

    EXPECT_EQ(seen.text(), "a");
    EXPECT_EQ(seen.done(), FinishReason::Abort);
    // The script sends no usage figures, so this 1 comes from what was received before the cancel.
    EXPECT_EQ(outcome.completion_tokens, 1u);
    EXPECT_EQ(error_of([&] { cancel_generation(rt, "req-1"); }),
              "not found: no generation in flight with id req-1");
}

TEST_F(Generation, TwoRequestsSharingAnIdBothStayCancellable) {
    auto& rt = serving();
    m_server.script(200, {{content("a")}, {content("b"), 400ms}});
    Recorded first_seen, second_seen;
    std::thread first([&] { generate(rt, hello("shared"), first_seen.sink()); });
    wait_until([&] { return first_seen.started(); });
    // The first generation already holds an entry under "shared", so contains() could not tell
    // when the second has registered. A fixed pause takes its place.
    std::thread second([&] { generate(rt, hello("shared"), second_seen.sink()); });
    // The second registers at once, replacing the first's entry without
    // raising its flag, and waits for its turn.
    std::this_thread::sleep_for(100ms);
    first.join();
    // Stop and not Abort: being replaced in the registry did not cancel the first.
    EXPECT_EQ(first_seen.done(), FinishReason::Stop);

    // The first's end left the second's entry alone.
    wait_until([&] { return second_seen.started(); });
    // Fails if the first generation, on ending, had removed the entry by id alone without checking
    // that it was still its own.
    EXPECT_NO_THROW(cancel_generation(rt, "shared"));
    second.join();
    EXPECT_EQ(second_seen.done(), FinishReason::Abort);
    EXPECT_FALSE(rt.cancel_registry.contains("shared"));
}

// --- the second attempt without thinking ------------------------------------

TEST_F(Generation, ASecondAttemptWithoutThinkingFollowsTheModelsMode) {
    // The only content is a single space, which counts as no answer. The 40 completion tokens come
    // back below in the log entry and in the total.
    const Script only_reasoning{
        200, {{reasoning("hm")}, {content(" ")}, {usage(5, 40)}, {"data: [DONE]\n"}}};
    const Script answer{200, {{content("ok")}, {usage(7, 3)}, {"data: [DONE]\n"}}};
    struct Case {
        const char* name;
        core::ThinkingMode mode;
        // nullopt means that the request says nothing about thinking, which is a case of its own
        // beside true and false.
        std::optional<bool> wish;
        std::uint32_t max_tokens;
        Script first;
        bool cancel_on_reasoning;
        Json first_sent;   // members the first body must have
        Json second_sent;  // members the second must have; null: no second request
    };
    using enum core::ThinkingMode;
    // With Optional, the first attempt adds 2048 for thinking and the second takes it back, with a
    // floor of 256. So 52 becomes 2100, then 52 again, lifted to 256; 2048 becomes 4096, then
    // 2048. With Always the model goes on thinking, so the effort drops to "low" and the raised
    // limit of 2148 stays. Unknown and No add no allowance.
    const std::vector<Case> cases{
        {"optional, thinking asked",
         Optional,
         true,
         52,
         only_reasoning,
         false,
         {{"chat_template_kwargs", {{"enable_thinking", true}}}, {"max_tokens", 2100}},
         {{"chat_template_kwargs", {{"enable_thinking", false}}}, {"max_tokens", 256}}},
        {"optional, a larger limit",
         Optional,
         true,
         2048,
         only_reasoning,
         false,
         {{"max_tokens", 4096}},
         {{"chat_template_kwargs", {{"enable_thinking", false}}}, {"max_tokens", 2048}}},
        // The profile step added nothing here, so nothing is taken back.
        {"optional, thinking not asked",
         Optional,
         std::nullopt,
         1024,
         only_reasoning,
         false,
         {{"chat_template_kwargs", {{"enable_thinking", false}}}, {"max_tokens", 1024}},
         {{"chat_template_kwargs", {{"enable_thinking", false}}}, {"max_tokens", 1024}}},
        {"always",
         Always,
         true,
         100,
         only_reasoning,
         false,
         {{"chat_template_kwargs", {{"reasoning_effort", "medium"}}}, {"max_tokens", 2148}},
         {{"chat_template_kwargs", {{"reasoning_effort", "low"}}}, {"max_tokens", 2148}}},
        {"unknown: the same request again",
         Unknown,
         true,
         100,
         only_reasoning,
         false,
         {{"max_tokens", 100}},
         {{"max_tokens", 100}}},
        {"no thinking mode: never again",
         No,
         true,
         100,
         only_reasoning,
         false,
         {{"max_tokens", 100}},
         nullptr},
        {"answered", Optional, true, 100, answer, false, {{"max_tokens", 2148}}, nullptr},
        {"cancelled", Optional, true, 100, only_reasoning, true, {{"max_tokens", 2148}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& rt = serving(c.mode);
        // The second script is set in each case, so an unwanted second request would get an answer
        // and show up as a second body.
        m_server.scripts({c.first, answer});
        core::log::Capture log;
        auto request = hello();
        request.options.thinking = c.wish;
        request.options.max_tokens = c.max_tokens;
        Recorded seen;
        // The cancel comes from inside the sink, on the thread that runs the generation.
        // generate() must therefore not hold a lock that cancel_generation() needs while it passes
        // an event.
        const auto outcome = generate(rt, request, [&](client::GenerationEvent event) {
            if (c.cancel_on_reasoning && std::holds_alternative<client::Reasoning>(event))
                cancel_generation(rt, "req-1");
            seen.sink()(std::move(event));
        });

        const auto sent = bodies();
        ASSERT_EQ(sent.size(), c.second_sent.is_null() ? 1u : 2u);
        // Compares just the members a case names, so a body may carry others without touching the
        // table.
        for (const auto& [key, value] : c.first_sent.items()) EXPECT_EQ(sent[0][key], value) << key;
        // Two requests still make one generation for the caller: the second attempt must not pass
        // another Started, and the first must not pass its Done.
        EXPECT_EQ(seen.count<client::Started>(), 1u);
        EXPECT_EQ(seen.count<client::Done>(), 1u);
        EXPECT_TRUE(seen.started());
        EXPECT_TRUE(seen.done().has_value()) << "the Done comes last";
        if (c.second_sent.is_null()) {
            EXPECT_EQ(log.count(core::log::Level::Info,
                                "the model used its allowance thinking and wrote no answer; "
                                "asking again without thinking"),
                      0u);
            continue;
        }
        for (const auto& [key, value] : c.second_sent.items())
            EXPECT_EQ(sent[1][key], value) << key;
        // For an unknown mode there is no switch to turn, so the whole body must be the same and
        // not just the members in the table.
        if (c.mode == Unknown) {
            EXPECT_EQ(sent[0], sent[1]);
        }
        // The reasoning and the single space of the first attempt have already been passed on and
        // cannot be taken back. The "ok" of the second follows them.
        EXPECT_EQ(seen.text(), "[hm] ok");
        // The prompt figure is that of the second attempt (7, not 5 + 7), while the completion
        // tokens of both are added: 40 + 3 = 43.
        EXPECT_EQ(outcome.prompt_tokens, 7u);
        EXPECT_EQ(outcome.completion_tokens, 43u);
        const auto info = log.find(
            "the model used its allowance thinking and wrote no answer; asking again without "
            "thinking");
        ASSERT_EQ(info.size(), 1u);
        // The logged figure is what the first attempt alone used.
        EXPECT_EQ(info[0].fields.at(0).value, "40");
    }
}

TEST_F(Generation, ASecondAttemptThatFailsPassesOneFailedAndNoDone) {
    auto& rt = serving(core::ThinkingMode::Always);
    // The first answer has reasoning and no content, so a second attempt follows, and that one
    // meets the status 500.
    m_server.scripts({{200, {{reasoning("hm")}, {"data: [DONE]\n"}}},
                      {500, {{R"({"error":{"message":"boom"}})"}}}});
    Recorded seen;
    EXPECT_EQ(error_of([&] { generate(rt, hello(), seen.sink()); }),
              "runtime error: the backend answered with status 500: boom");
    const auto events = seen.all();
    // Unlike a refusal before streaming, this failure comes after Started, so the sink must learn
    // of it too. The same text reaches the caller as an error and the sink as a Failed event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<client::Started>(events[0]));
    EXPECT_TRUE(std::holds_alternative<client::Reasoning>(events[1]));
    EXPECT_EQ(std::get<client::Failed>(events[2]),
              (client::Failed{"req-1", "runtime",
                              "runtime error: the backend answered with status 500: boom"}));
    EXPECT_EQ(rt.generations_in_flight.load(), 0u);
    EXPECT_FALSE(rt.cancel_registry.contains("req-1"));
}

TEST(GenerationRetryOptions, OnlyTheAllowanceTheProfileAddedIsTakenBack) {
    core::GenerationOptions options;
    options.max_tokens = 3000;
    options.enable_thinking = true;
    // 3000 less the allowance of 2048 leaves 952.
    const auto again = options_without_thinking(options, core::ThinkingMode::Optional, 2048);
    EXPECT_EQ(again.max_tokens, 952u);
    EXPECT_EQ(again.enable_thinking, false);
    // An allowance of 0 means the profile step added nothing, so the limit stays as it is.
    EXPECT_EQ(options_without_thinking(options, core::ThinkingMode::Optional, 0).max_tokens, 3000u);
    options.max_tokens = 100;
    // 100 less 2048 would fall below zero, which an unsigned count cannot hold. The result is the
    // floor instead.
    EXPECT_EQ(options_without_thinking(options, core::ThinkingMode::Optional, 2048).max_tokens,
              kRetryMinTokens);
}

// --- plug-in generations ------------------------------------------------------

TEST(PluginRequest, DefaultsBeforeTheProfile) {
    core::chat::InferRequest asked;
    // The blanks around the text must be gone from the message, while the one inside it stays.
    asked.prompt = "  Hi there \n";
    const auto request = plugin_generation_request(asked, "tiny", "plugin-7");
    EXPECT_EQ(request.id, "plugin-7");
    EXPECT_EQ(request.model_id, "tiny");
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].content, "Hi there");
    EXPECT_EQ(request.messages[0].conversation_id, "plugin");
    EXPECT_EQ(request.messages[0].role, core::Role::User);
    EXPECT_EQ(request.system_prompt, std::nullopt);
    const auto& o = request.options;
    EXPECT_FLOAT_EQ(o.temperature, 0.7f);
    EXPECT_FLOAT_EQ(o.top_p, 0.95f);
    EXPECT_FLOAT_EQ(o.repeat_penalty, 1.1f);
    EXPECT_EQ(o.max_tokens, 1024u);
    EXPECT_TRUE(o.stop.empty());
    // A thinking wish is tested for being set at all, so even an explicit false would fail here.
    // Leaving these fields open, with profile_applied false, lets generate() fill them from the
    // model's profile.
    EXPECT_FALSE(o.profile_applied || o.thinking || o.enable_thinking || o.reasoning_effort ||
                 o.top_k || o.min_p || o.presence_penalty);
}

TEST_F(Generation, APluginGetsTheAnswerWithoutReasoningAndWhyItEnded) {
    auto& rt = serving();
    // The last piece carries text and the finish reason together, so "lo" must be added before the
    // answer is closed.
    m_server.script(
        200, {{reasoning("let me think")},
              {content("Hel")},
              {data(R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"length"}]})")}});
    core::chat::InferRequest asked;
    asked.prompt = "Say hello";
    asked.system = "Be brief.";
    // Far above what a plug-in may ask for. The body sent must show the cap of 4096.
    asked.max_tokens = 100000;
    const auto answer = generate_for_plugin(rt, asked, std::nullopt);
    EXPECT_EQ(answer, (core::chat::InferAnswer{"Hello", core::StopReason::MaxTokens, false}));
    const auto sent = bodies().at(0);
    EXPECT_EQ(sent["max_tokens"], 4096);
    // ordered_json compares members in their order, so "content" has to come before "role" here as
    // it does in the body.
    EXPECT_EQ(sent["messages"][0], (Json{{"content", "Be brief."}, {"role", "system"}}));
    EXPECT_EQ(sent["messages"][1]["content"], "Say hello");

    // The prompt is trimmed before it is checked, so a single blank counts as empty.
    asked.prompt = " ";
    EXPECT_EQ(error_of([&] { generate_for_plugin(rt, asked, std::nullopt); }),
              "invalid input: prompt must not be empty");
    unload_current(rt);
    asked.prompt = "Hi";
    EXPECT_EQ(error_of([&] { generate_for_plugin(rt, asked, std::nullopt); }),
              "runtime error: no model is loaded; choose one in Models");
}

TEST_F(Generation, APluginDeadlineStopsTheAnswerEvenWhenItPassedBeforeTheRequestWasRegistered) {
    const std::string time_out =
        "runtime error: the plugin's time limit passed while the model was still answering";
    auto& rt = serving();
    std::vector<Step> slow;
    slow.reserve(10);
    // Ten pieces of 200 ms each make an answer of 2 s, long enough for each deadline below to fall
    // well before its end.
    for (int i = 0; i < 10; ++i) slow.push_back({content("x"), 200ms});
    m_server.script(200, slow);
    core::chat::InferRequest asked;
    asked.prompt = "Go on";

    // A load elsewhere holds the lifecycle lock, so the deadline passes
    // before the request id is registered.
    std::atomic<bool> held{false};
    std::thread loading([&] {
        const auto lifecycle = rt.lock_lifecycle();
        // The flag is raised after the lock is taken. The other way round, the plug-in call could
        // get the lock first and the case would test nothing.
        held = true;
        std::this_thread::sleep_for(300ms);
    });
    wait_until([&] { return held.load(); });
    auto began = Clock::now();
    // The deadline is 50 ms away while the lock stays held for about 300 ms, so it has passed
    // before the generation can begin.
    EXPECT_EQ(error_of([&] { generate_for_plugin(rt, asked, began + 50ms); }), time_out);
    loading.join();
    // The whole answer takes 2 s; a cancel that was lost would let it run.
    EXPECT_LT(Clock::now() - began, 1500ms);

    began = Clock::now();
    // Here nothing is in the way, so the deadline falls in the middle of the stream, after the
    // first piece or so.
    EXPECT_EQ(error_of([&] { generate_for_plugin(rt, asked, began + 300ms); }), time_out);
    EXPECT_LT(Clock::now() - began, 1500ms);
    EXPECT_EQ(rt.generations_in_flight.load(), 0u);

    // Another generation ahead uses up the deadline while this one waits.
    Recorded ahead_seen;
    // This generation needs 2 s for its answer, so the plug-in's 200 ms run out while it is still
    // waiting for its turn.
    std::thread ahead([&] { generate(rt, hello("ahead"), ahead_seen.sink()); });
    wait_until([&] { return ahead_seen.started(); });
    EXPECT_EQ(error_of([&] { generate_for_plugin(rt, asked, Clock::now() + 200ms); }), time_out);
    // The thread uses ahead_seen and the runtime, so it must end before they go. Destroying a
    // thread that was not joined would end the program.
    ahead.join();
}

TEST_F(Generation, APluginDeadlineCoversTheLoadItWaitsFor) {
    // The remembered model takes 1.5 s to load and then stalls mid-answer.
    auto& rt = with_server({{"load_ms", 1500}, {"stall_after_pieces", 1}, {"stall_ms", 8000}});
    // A dormant model is loaded on first use, so the plug-in call itself starts the load and has
    // to wait for it.
    set_dormant(rt, "tiny");
    core::chat::InferRequest asked;
    asked.prompt = "Hi";
    const auto began = Clock::now();
    EXPECT_EQ(error_of([&] { generate_for_plugin(rt, asked, began + 300ms); }),
              "runtime error: the plugin's time limit passed while the model was still answering");
    // The bound lies between the 1.5 s of the load and the 8 s of the stall: waiting for the load
    // is allowed, waiting out the stall is not.
    EXPECT_LT(Clock::now() - began, 5s);
    // The model stays loaded; the fixture's end kills the stalled server.
    EXPECT_TRUE(std::holds_alternative<status::Ready>(rt.read_status()));
}

// The /tokenize reply is read with the strict reader like every other reply
// of the server: a key given twice or nesting past the depth limit is not
// an answer.
TEST_F(Generation, TheTokenizeReplyIsReadStrictly) {
    auto& rt = serving();
    // 200 nested arrays form valid JSON, so only the depth limit can make the reader refuse this
    // reply.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // nullopt means that the reply must be refused. It differs from 0, which is the proper count
    // for an empty token list.
    const struct {
        std::string reply;
        std::optional<std::uint32_t> tokens;
    } cases[] = {
        {R"({"tokens":[1,2,3]})", 3u},
        {R"({"tokens":[]})", 0u},
        {R"({"tokens":[1],"tokens":[1,2]})", std::nullopt},
        {R"({"tokens":[1,2],"deep":)" + deep + "}", std::nullopt},
        {R"({"tokens":"1 2"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // The reply with the nested arrays has more than 400 characters, so the trace shows just
        // its beginning.
        SCOPED_TRACE(c.reply.substr(0, 40));
        m_server.tokenize_reply(c.reply);
        if (c.tokens) {
            EXPECT_EQ(count_tokens(rt, "some text"), *c.tokens);
        } else {
            EXPECT_EQ(error_of([&] { count_tokens(rt, "some text"); }),
                      "runtime error: unreadable /tokenize response");
        }
    }
}

TEST_F(Generation, TheRealServerStreamsAnAnswerOfTheTinyModel) {
    auto& rt = with_server({}, Server::Real);
    load(rt, "tiny", AcceptRisk::No);
    auto request = hello();
    // The finish reason and the count below both rest on this limit: the model has to reach 8
    // tokens without ending its answer earlier.
    request.options.max_tokens = 8;
    // Temperature 0 takes the likeliest token at each step, which keeps the answer from varying by
    // chance between runs.
    request.options.temperature = 0.0f;
    Recorded seen;
    const auto outcome = generate(rt, request, seen.sink());
    EXPECT_TRUE(seen.started());
    EXPECT_EQ(seen.count<client::Started>(), 1u);
    EXPECT_EQ(seen.done(), FinishReason::Length);
    EXPECT_GT(outcome.prompt_tokens, 0u);
    EXPECT_EQ(outcome.completion_tokens, 8u);
    EXPECT_FALSE(seen.text().empty());
    unload(rt);
}

}  // namespace
}  // namespace sorvanel::llama::runtime
