/*
 * Calls the host functions the way a worker does, by index and with a request text, against fake
 * services and a fresh session. A request first has to name a known function and parse, then
 * passes the gate that checks permission, deadline and budgets, and only then reaches a service.
 * The tests read three places to see how far a request got: the reply, what the fake services
 * noted, and the session's list of host call records. A request refused before the gate leaves no
 * record, while one refused by the gate or failing after it does.
 */
#include "sorvanel/plugin_host/host_functions.hpp"

#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace sorvanel::plugin_host;
using namespace sorvanel::plugin_host::testing;
using sorvanel::core::CoreError;
using sorvanel::core::StopReason;
using sorvanel::plugins::Permission;
using Logged = FakeServices::Logged;

constexpr Permission kAll[] = {Permission::AiInference, Permission::StorageLocal,
                               Permission::ClipboardRead, Permission::ClipboardWrite};

// Builds a new session and new services on each call, so budgets, records and stored values do not
// carry over between benches.
HostBench granted_bench() { return HostBench({std::begin(kAll), std::end(kAll)}); }

// The order matters because a worker sends a function's position in the table and not its name:
// moving a row would make an existing number reach another function. Number 3, for example, has to
// stay sorvanel_storage_set.
TEST(HostFunctionTable, ListsTheSixFunctionsInRegistrationOrder) {
    std::vector<std::string_view> names;
    names.reserve(kHostFunctions.size());
    for (const HostFunctionRow& row : kHostFunctions) names.push_back(row.name);
    EXPECT_EQ(names,
              (std::vector<std::string_view>{
                  "sorvanel_log", "sorvanel_infer", "sorvanel_storage_get", "sorvanel_storage_set",
                  "sorvanel_clipboard_read", "sorvanel_clipboard_write"}));
    EXPECT_EQ(kHostFunctions[0].permission, std::nullopt);
    EXPECT_EQ(kHostFunctions[3].permission, Permission::StorageLocal);
}

// The index comes from the worker, which trusts the module: a number past
// the table is refused before the gate, so it leaves no record and reaches
// no service.
TEST(HostFunctionTable, RefusesAFunctionNumberPastTheTable) {
    HostBench bench = granted_bench();
    // 6 is the first number past the six rows, and SIZE_MAX would catch an index check that adds
    // one and wraps to 0.
    for (const std::size_t function : {std::size_t{6}, std::size_t{255}, SIZE_MAX}) {
        // Goes around HostBench::call, whose name lookup throws for an unknown function and so
        // cannot produce a bad number.
        const HostCallReply reply = answer_host_call(*bench.session, function, "x");
        EXPECT_EQ(reply.error, "there is no host function number " + std::to_string(function));
        EXPECT_EQ(reply.answer, "");
    }
    EXPECT_TRUE(bench.records().empty());
    EXPECT_TRUE(bench.services->logged.empty());
    EXPECT_TRUE(bench.services->clipboard.empty());
    // The last row still answers.
    EXPECT_EQ(answer_host_call(*bench.session, 5, "text").error, std::nullopt);
    EXPECT_EQ(bench.services->clipboard, "text");
}

TEST(SorvanelLog, ReadsAnEntryOrLogsTheWholeText) {
    struct Case {
        std::string request;
        Logged expected;
    };
    // 2001 characters in 2003 bytes. The expected message keeps 2000 characters, the 1999 letters
    // and one two-byte letter, which is 2001 bytes: the cut counts characters and does not split
    // one.
    const std::string long_message = std::string(1999, 'a') + "\xc3\xa4\xc3\xa4";
    // A log request is not refused for its form. Text that is not a complete entry, such as one
    // without a message, with text after the JSON or with a repeated key, is logged whole at Info.
    // A valid entry with an unknown or null level keeps its message and falls back to Info; level
    // names are case-sensitive, so WARN is unknown.
    const Case cases[] = {
        {"hello", {"demo", PluginLogLevel::Info, "hello"}},
        {R"({"level":"warn"})", {"demo", PluginLogLevel::Info, R"({"level":"warn"})"}},
        {R"({"level":"WARN","message":"x"})", {"demo", PluginLogLevel::Info, "x"}},
        {R"({"level":"error","message":"x","extra":1})", {"demo", PluginLogLevel::Error, "x"}},
        {R"({"level":null,"message":"x"})", {"demo", PluginLogLevel::Info, "x"}},
        {R"(["debug","y"])", {"demo", PluginLogLevel::Debug, "y"}},
        {R"({"message":"x"} trailing)",
         {"demo", PluginLogLevel::Info, R"({"message":"x"} trailing)"}},
        {R"({"message":"a","message":"b"})",
         {"demo", PluginLogLevel::Info, R"({"message":"a","message":"b"})"}},
        {long_message, {"demo", PluginLogLevel::Info, std::string(1999, 'a') + "\xc3\xa4"}},
        {"", {"demo", PluginLogLevel::Info, ""}},
    };
    for (const Case& c : cases) {
        HostBench bench;
        const auto outcome = bench.call("sorvanel_log", c.request);
        // An empty answer, not a missing one: Outcome holds no answer when the call fails.
        EXPECT_EQ(outcome.answer, "") << c.request;
        ASSERT_EQ(bench.services->logged.size(), 1u) << c.request;
        EXPECT_EQ(bench.services->logged[0], c.expected) << c.request;
        EXPECT_EQ(bench.records(), std::vector{allowed("sorvanel_log")});
    }
}

TEST(SorvanelLog, NeedsNoPermissionButKeepsToTheDeadlineAndBudget) {
    HostBench late;
    // The deadline is already reached when the call is checked. The message still names the
    // session's 120 seconds, since it quotes the limit and not the time that passed.
    late.with_session([](PluginSession& s) { s.deadline = std::chrono::steady_clock::now(); });
    EXPECT_EQ(late.call("sorvanel_log", "hi").error,
              "permission_denied: permission denied: plugin demo ran past its 120 second limit");
    EXPECT_TRUE(late.services->logged.empty());

    HostBench busy;
    // Uses up the budget exactly: calls 1 to 64 pass and the 65th is refused.
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(busy.call("sorvanel_log", "hi").error);
    EXPECT_EQ(busy.call("sorvanel_log", "hi").error,
              "permission_denied: permission denied: plugin demo exceeded its budget of 64 host "
              "calls");
    EXPECT_EQ(busy.records().back(), throttled("sorvanel_log"));
    // The refused call is recorded too, which makes 64 allowed records and one throttled.
    EXPECT_EQ(busy.records().size(), 65u);
}

TEST(SorvanelInfer, CapsTokensAndClampsTemperature) {
    struct Case {
        std::string request;
        std::optional<std::uint32_t> max_tokens;
        std::optional<float> temperature;
    };
    // A missing or null max_tokens becomes the cap of 2048, 0 is raised to 1 and 5000 is lowered
    // to 2048. Temperature is held between 0 and 2, but a missing one is passed on as missing, so
    // the service can choose. In the array form the third element is max_tokens and the fourth is
    // temperature.
    const Case cases[] = {
        {R"({"prompt":"p"})", 2048, std::nullopt},
        {R"({"prompt":"p","max_tokens":0})", 1, std::nullopt},
        {R"({"prompt":"p","max_tokens":100})", 100, std::nullopt},
        {R"({"prompt":"p","max_tokens":5000})", 2048, std::nullopt},
        {R"({"prompt":"p","temperature":3.5})", 2048, 2.0f},
        {R"({"prompt":"p","temperature":-1})", 2048, 0.0f},
        {R"({"prompt":"p","temperature":null,"max_tokens":null})", 2048, std::nullopt},
        {R"(["p",null,7,1])", 7, 1.0f},
    };
    for (const Case& c : cases) {
        // A new bench for each case, so the request examined below is the first one its service
        // received.
        HostBench bench({Permission::AiInference});
        ASSERT_EQ(bench.call("sorvanel_infer", c.request).error, std::nullopt) << c.request;
        ASSERT_EQ(bench.services->infer_requests.size(), 1u);
        const auto& sent = bench.services->infer_requests[0];
        EXPECT_EQ(sent.prompt, "p");
        EXPECT_EQ(sent.max_tokens, c.max_tokens) << c.request;
        EXPECT_EQ(sent.temperature, c.temperature) << c.request;
    }
}

TEST(SorvanelInfer, AnswersJsonWithinTheSessionDeadlineAndNotesAMock) {
    HostBench bench({Permission::AiInference});
    bench.services->answer = {"h\xc3\xa9 \"x\"\n", StopReason::MaxTokens, true};
    const auto outcome = bench.call("sorvanel_infer", R"({"prompt":"  p ","system":"s"})");
    // Quotes and line breaks are escaped, while the accented letter stays as its UTF-8 bytes and
    // is not turned into an escape sequence.
    EXPECT_EQ(outcome.answer,
              "{\"text\":\"h\xc3\xa9 \\\"x\\\"\\n\",\"stop_reason\":\"max_tokens\",\"mock\":true}");
    EXPECT_EQ(bench.services->infer_requests[0].prompt, "  p ");  // untrimmed
    EXPECT_EQ(bench.services->infer_requests[0].system, "s");
    bench.with_session([&](PluginSession& s) {
        // The service receives the session's own deadline, so an inference cannot be given more
        // time than the plug-in has left.
        EXPECT_EQ(bench.services->infer_deadline, s.deadline);
        // Set from the mock flag in the service's answer, so that the session remembers it after
        // the reply is sent.
        EXPECT_TRUE(s.used_mock_ai);
        EXPECT_EQ(s.inference_calls, 1u);
    });
}

TEST(SorvanelInfer, RefusedRequestsStillUseTheInferenceBudget) {
    HostBench bench({Permission::AiInference});
    EXPECT_EQ(bench.call("sorvanel_infer", R"({"prompt":"  "})").error,
              "invalid_input: invalid input: prompt must not be empty");
    // Stays set for the rest of the test, so the six calls in the loop fail at the service as
    // well.
    bench.services->infer_error = CoreError::runtime("no model is loaded");
    EXPECT_EQ(bench.call("sorvanel_infer", R"({"prompt":"p"})").error,
              "runtime: runtime error: no model is loaded");
    // The empty prompt, the first runtime error and these six make eight, the whole inference
    // budget. The next call is the ninth and is refused by the gate.
    for (int i = 0; i < 6; ++i) bench.call("sorvanel_infer", R"({"prompt":"p"})");
    EXPECT_EQ(bench.call("sorvanel_infer", R"({"prompt":"p"})").error,
              "permission_denied: permission denied: plugin demo exceeded its budget of 8 "
              "inference calls");
    const auto records = bench.records();
    ASSERT_EQ(records.size(), 9u);
    EXPECT_EQ(records[0], failed("sorvanel_infer", "invalid_input"));
    EXPECT_EQ(records[1], failed("sorvanel_infer", "runtime"));
    EXPECT_EQ(records[8], throttled("sorvanel_infer"));
    bench.with_session([](PluginSession& s) {
        // The throttled ninth call is recorded but not counted as an inference.
        EXPECT_EQ(s.inference_calls, 8u);
        // The first failure is kept although seven more and a refusal followed. It is stored
        // without the code that the reply puts in front of the message.
        EXPECT_EQ(s.first_error, "invalid input: prompt must not be empty");
    });
}

TEST(SorvanelInfer, MalformedRequestsAndMissingGrantsCostNoInferenceCall) {
    HostBench bench({Permission::AiInference});
    // Unlike a log entry, an inference request has no fallback to plain text. Text after the JSON,
    // a fifth array element and a repeated key are refused as well as wrong types, so no request
    // is run on a guess.
    for (const char* request :
         {"{", R"({"system":"s"})", R"({"prompt":1})", R"({"prompt":"p","max_tokens":-1})",
          R"({"prompt":"p"} x)", R"(["p",null,1,1,5])", R"({"prompt":"p","prompt":"q"})"}) {
        const auto error = bench.call("sorvanel_infer", request).error;
        ASSERT_TRUE(error) << request;
        EXPECT_TRUE(error->starts_with("invalid_input: infer request: ")) << *error;
    }
    EXPECT_TRUE(bench.records().empty());

    // A well-formed request without the grant does reach the gate, so it leaves a denied record,
    // yet it takes nothing from the inference budget.
    HostBench ungranted;
    EXPECT_EQ(ungranted.call("sorvanel_infer", R"({"prompt":"p"})").error,
              "permission_denied: permission denied: plugin demo called sorvanel_infer without "
              "AiInference");
    ungranted.with_session([](PluginSession& s) { EXPECT_EQ(s.inference_calls, 0u); });
    EXPECT_EQ(ungranted.records(), std::vector{denied("sorvanel_infer", Permission::AiInference)});
}

TEST(SorvanelStorage, StoresAndReadsBackUnderThePluginsOwnKeys) {
    HostBench bench = granted_bench();
    // A key that was never set is a success with a JSON null, which a plug-in can tell apart from
    // a stored empty string.
    EXPECT_EQ(bench.call("sorvanel_storage_get", "k").answer, R"({"value":null})");
    // The raw literal passes the escape sequence to the JSON parser unchanged; what is stored and
    // read back is the decoded letter in UTF-8.
    EXPECT_EQ(bench.call("sorvanel_storage_set", R"({"key":"k","value":"v\u00e4"})").answer, "");
    EXPECT_EQ(bench.call("sorvanel_storage_get", "k").answer, "{\"value\":\"v\xc3\xa4\"}");
    EXPECT_EQ(bench.call("sorvanel_storage_set", R"(["k2","w"])").answer, "");
    // The services receive the plug-in's id beside the key, so two plug-ins can use the same key
    // without meeting. at() throws if the pair was not stored.
    EXPECT_EQ(bench.services->stored.at({"demo", "k2"}), "w");
    EXPECT_EQ(bench.records().size(), 4u);
    for (const auto& record : bench.records()) EXPECT_EQ(record.outcome, HostCallOutcome::Allowed);
}

TEST(SorvanelStorage, ChecksTheKey) {
    // 128 characters in 256 bytes. Accepting it shows that the key limit counts characters; one
    // more letter makes 129 and is refused.
    const std::string multi_byte_128 = [] {
        std::string s;
        for (int i = 0; i < 128; ++i) s += "\xc3\xa4";
        return s;
    }();
    struct Case {
        std::string key;
        std::optional<std::string> error;
    };
    // A space is allowed, even as the whole key. Control characters are refused beyond the tab and
    // line feed: also 0x7f, and U+0085, which takes two bytes in UTF-8 and would pass a check made
    // byte by byte for values below 0x20.
    const Case cases[] = {
        {multi_byte_128, std::nullopt},
        {" ", std::nullopt},
        {"a b", std::nullopt},
        {"", "invalid_input: invalid input: storage key must not be empty"},
        {multi_byte_128 + "a",
         "invalid_input: invalid input: storage key must be at most 128 characters"},
        {"a\tb", "invalid_input: invalid input: storage key must not contain control characters"},
        {"a\nb", "invalid_input: invalid input: storage key must not contain control characters"},
        {"a\xc2\x85",
         "invalid_input: invalid input: storage key must not contain control characters"},
        {"a\x7f", "invalid_input: invalid input: storage key must not contain control characters"},
    };
    for (const Case& c : cases) {
        HostBench bench = granted_bench();
        // The get takes the key as the raw text; the set reads it from JSON.
        sorvanel::core::json::Json pair = {{"key", c.key}, {"value", "v"}};
        EXPECT_EQ(bench.call("sorvanel_storage_set", pair.dump()).error, c.error) << c.key;
        if (!c.key.empty()) {
            EXPECT_EQ(bench.call("sorvanel_storage_get", c.key).error, c.error) << c.key;
        }
        if (c.error) {
            // The key is checked after the gate, so a bad key leaves a failed record, while a pair
            // that does not parse leaves none.
            EXPECT_EQ(bench.records()[0], failed("sorvanel_storage_set", "invalid_input"));
        }
    }
}

TEST(SorvanelStorage, LimitsTheValueAndTheQuota) {
    HostBench bench = granted_bench();
    const auto set = [&](const std::string& key, const std::string& value) {
        return bench
            .call("sorvanel_storage_set",
                  sorvanel::core::json::Json({{"key", key}, {"value", value}}).dump())
            .error;
    };
    // Exactly the limit passes and one byte more does not. The limit counts bytes, unlike the
    // key's.
    EXPECT_EQ(set("big", std::string(65'536, 'v')), std::nullopt);
    EXPECT_EQ(set("big", std::string(65'537, 'v')),
              "invalid_input: invalid input: stored value must be at most 65536 bytes");

    // Exactly at the quota: replacing a value by one of the same size fits,
    // a new key does not.
    bench.services->stored.clear();
    bench.services->stored[{"demo", "k"}] = "abc";
    // The key and its value take 1 + 3 = 4 bytes, so the usage is exactly 4194304 and the storage
    // is full.
    bench.services->extra_usage = 4'194'304 - 4;
    EXPECT_EQ(set("k", "xyz"), std::nullopt);
    // Replacing frees the old 4 bytes and needs 5, which is one byte over.
    EXPECT_EQ(set("k", "wxyz"),
              "invalid_input: invalid input: plugin storage is full (4194304 bytes allowed)");
    // An empty value still costs the one byte of its key.
    EXPECT_EQ(set("n", ""),
              "invalid_input: invalid input: plugin storage is full (4194304 bytes allowed)");
    // A refused set leaves the earlier value in place.
    EXPECT_EQ(bench.services->stored.at({"demo", "k"}), "xyz");
    // Another plug-in's rows do not count.
    bench.services->stored[{"other", "x"}] = std::string(100, 'x');
    // Now 2 bytes are free, exactly what the key n and the value v need. Counting the other
    // plug-in's 101 bytes would refuse it.
    bench.services->extra_usage = 4'194'304 - 4 - 2;
    EXPECT_EQ(set("n", "v"), std::nullopt);
    // An unknown usage skips the quota.
    bench.services->usage_unknown = true;
    // The set before filled the quota exactly, so this one would be refused if the usage were
    // known.
    EXPECT_EQ(set("m", "v"), std::nullopt);
}

TEST(SorvanelStorage, MalformedPairsAreRefusedBeforeTheGate) {
    HostBench bench;  // not granted: the gate would refuse
    for (const char* request : {R"({"key":"k","value":1})", R"({"key":"k"})", "k=v", R"(["k"])",
                                R"({"key":"k","value":"v","key":"j"})"}) {
        const auto error = bench.call("sorvanel_storage_set", request).error;
        ASSERT_TRUE(error) << request;
        // A permission_denied text here would mean that the gate had run before the pair was
        // parsed.
        EXPECT_TRUE(error->starts_with("invalid_input: storage pair: ")) << *error;
    }
    EXPECT_TRUE(bench.records().empty());
}

TEST(SorvanelStorage, AServicesFailureIsRecordedWithItsCode) {
    HostBench bench = granted_bench();
    // The message decides the code: this storage error is reported and recorded as disk_full, a
    // more precise code than its storage error text suggests.
    bench.services->storage_error = CoreError::storage("database or disk is full");
    EXPECT_EQ(bench.call("sorvanel_storage_set", R"({"key":"k","value":"v"})").error,
              "disk_full: storage error: database or disk is full");
    EXPECT_EQ(bench.records(), std::vector{failed("sorvanel_storage_set", "disk_full")});
}

TEST(SorvanelClipboard, ReadsAndWritesThroughTheServices) {
    HostBench bench = granted_bench();
    bench.services->clipboard = "from the clipboard";
    // The clipboard text is the answer itself, without the JSON wrapping that a storage read uses.
    EXPECT_EQ(bench.call("sorvanel_clipboard_read", "").answer, "from the clipboard");
    EXPECT_EQ(bench.call("sorvanel_clipboard_write", "new text").answer, "");
    EXPECT_EQ(bench.services->clipboard, "new text");
    bench.services->clipboard.clear();
    // The request text plays no part in a read, and an empty clipboard is a success with an empty
    // answer.
    EXPECT_EQ(bench.call("sorvanel_clipboard_read", "ignored").answer, "");

    bench.services->clipboard_error =
        CoreError::unsupported("the clipboard is only available while the window is open");
    // The word appears twice because the reply puts the error's code in front of a message that
    // begins with its own kind.
    EXPECT_EQ(bench.call("sorvanel_clipboard_read", "").error,
              "unsupported: unsupported: the clipboard is only available while the window is open");
    EXPECT_EQ(bench.records().back(), failed("sorvanel_clipboard_read", "unsupported"));

    // The grant to read does not include writing: the two clipboard permissions are checked
    // separately.
    HostBench ungranted({Permission::ClipboardRead});
    EXPECT_EQ(ungranted.call("sorvanel_clipboard_write", "x").error,
              "permission_denied: permission denied: plugin demo called sorvanel_clipboard_write "
              "without ClipboardWrite");
    EXPECT_EQ(ungranted.records(),
              std::vector{denied("sorvanel_clipboard_write", Permission::ClipboardWrite)});
}

TEST(HostCall, UnreadableRequestsAndPoisonedSessionsLeaveNoRecord) {
    HostBench bench = granted_bench();
    // These bytes cannot occur in UTF-8. The reply carries no error code, unlike the failures that
    // come from parsing or from a service.
    EXPECT_EQ(bench.call("sorvanel_clipboard_write", "\xff\xfe").error,
              "the request block is not valid UTF-8");
    EXPECT_TRUE(bench.records().empty());

    // The exception leaves the block while the lock is held, so the lock is released during
    // unwinding and the session is marked poisoned. From then on, even sorvanel_log, which needs
    // no permission, is refused, because the session's state may be half changed.
    try {
        auto lock = bench.session->lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(bench.call("sorvanel_log", "x").error, "session poisoned");
}

}  // namespace
