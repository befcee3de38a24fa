// The fake inference server against the real one: the same short exchange
// with both, reduced to the shape of everything the program reads (the
// version line, the options it passes, the readiness and /props answers,
// the streamed chat answer and the context-overflow error). A fake that
// drifts from the real server fails here, not in the tests that trust it.

#include "sorvanel/core/json.hpp"
#include "sorvanel/llama/binary.hpp"
#include "sorvanel/llama/capabilities.hpp"
#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace sorvanel::llama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Shape = nlohmann::json;  // keys sorted: shapes compare regardless of key order
using test_support::ScratchFolder;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int kContext = 256;

// The options a server start may pass.
constexpr const char* kUsedOptions[] = {
    "--model",        "--host",       "--port",        "--ctx-size",   "--n-gpu-layers",
    "--threads",      "--batch-size", "--ubatch-size", "--flash-attn", "--cache-type-k",
    "--cache-type-v", "--parallel",   "--no-webui",    "--jinja",      "--load-mode"};

struct ServerUnderTest {
    std::string server;
    std::string model;
};

// What the program could learn from a value: its type, and for objects the
// shapes of their members.
Shape shape(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        Shape out = Shape::object();
        for (const auto& [key, member] : value.items()) out[key] = shape(member);
        return out;
    }
    if (value.is_array()) return value.empty() ? Shape::array() : Shape::array({shape(value[0])});
    if (value.is_string()) return "string";
    if (value.is_number()) return "number";
    if (value.is_boolean()) return "boolean";
    return "null";
}

httplib::Client client(std::uint16_t port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5s);
    c.set_read_timeout(60s);
    return c;
}

std::string chat_body(const std::string& text) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["max_tokens"] = 4;
    body["messages"] = {{{"role", "user"}, {"content", text}}};
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    return body.dump();
}

// The kinds of the stream's events, pieces of the answer left out (the tiny
// model's random weights may end the answer before any whole character;
// a piece that is not a string still shows). The real server leaves out the opening role chunk now
// and then (seen when the first piece is part of a character it has not finished), so that chunk is
// only checked where it comes: first, and always the same.
Shape stream_summary(const std::string& body) {
    constexpr std::string_view kRoleChunk = R"(role {"role":"assistant","content":null})";
    Shape kinds = Shape::array();
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (!line.starts_with("data: ")) {
            kinds.push_back("not a data line: " + line);
            continue;
        }
        const std::string data = line.substr(6);
        if (data == "[DONE]") {
            kinds.push_back("done");
            continue;
        }
        auto chunk = nlohmann::ordered_json::parse(data);  // a missing member reads as null
        std::string kind;
        if (chunk["choices"].empty()) {
            auto& usage = chunk["usage"];
            kind = "usage " + shape(usage["prompt_tokens"]).get<std::string>() + " " +
                   shape(usage["completion_tokens"]).get<std::string>();
        } else {
            auto& choice = chunk["choices"][0];
            auto& delta = choice["delta"];
            if (!choice["finish_reason"].is_null())
                kind = "finish " + shape(choice["finish_reason"]).get<std::string>();
            else if (delta.contains("role"))
                kind = "role " + delta.dump();
            else if (delta["content"].is_string())
                continue;  // a piece of the answer; a tiny random model may give none
            else
                kind = "content " + shape(delta["content"]).get<std::string>();
        }
        if (kind.starts_with("role ")) {
            if (!kinds.empty() || kind != kRoleChunk) kinds.push_back("misplaced " + kind);
            continue;
        }
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    return kinds;
}

Shape exchange(const ServerUnderTest& under_test) {
    Shape summary = Shape::object();
    const auto version = binary::check_backend_version(under_test.server);
    summary["version"] = std::regex_replace(version.version, std::regex("[0-9]+"), "N");
    const auto found = capabilities::probe_capabilities(version);
    for (const char* option : kUsedOptions)
        summary["options"][option] = found.options.contains(option);
    summary["accelerator_memory"] = found.accelerator_memory.has_value();

    const std::uint16_t port = platform::free_loopback_port();
    platform::SpawnOptions options;
    options.program = under_test.server;
    options.args = {"--model",    under_test.model,
                    "--host",     "127.0.0.1",
                    "--port",     std::to_string(port),
                    "--ctx-size", std::to_string(kContext),
                    "--threads",  "2",
                    "--parallel", "1",
                    "--no-webui"};
    options.env = {{"LLAMA_API_KEY", kKey}};
    platform::Child server = platform::spawn(options);

    // Readiness: /health without the key, 503 while loading, then 200.
    auto c = client(port);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<std::string> ready_body;
    while (!ready_body && std::chrono::steady_clock::now() < deadline && !server.try_wait()) {
        if (const auto health = c.Get("/health")) {
            if (health->status == 200) {
                ready_body = health->body;
            } else {
                EXPECT_EQ(health->status, 503) << health->body;
            }
        }
        if (!ready_body) std::this_thread::sleep_for(50ms);
    }
    if (!ready_body) {
        ADD_FAILURE() << under_test.server << " never became ready";
        return summary;
    }
    summary["health"] = nlohmann::ordered_json::parse(*ready_body);

    const httplib::Headers key{{"Authorization", std::string("Bearer ") + kKey}};
    const auto refused = c.Get("/props");
    summary["props_refused"] = {{"status", refused->status},
                                {"body", shape(nlohmann::ordered_json::parse(refused->body))}};
    const auto props = nlohmann::ordered_json::parse(c.Get("/props", key)->body);
    summary["props"] = {{"n_ctx", props["default_generation_settings"]["n_ctx"]},
                        {"chat_template", shape(props["chat_template"])}};

    const auto answer = c.Post("/v1/chat/completions", key, chat_body("hello"), "application/json");
    summary["stream"] = {{"status", answer->status},
                         {"content_type", answer->get_header_value("Content-Type")},
                         {"events", stream_summary(answer->body)}};

    std::string long_text;
    for (int i = 0; i < 600; ++i) long_text += "word ";
    const auto overflow =
        c.Post("/v1/chat/completions", key, chat_body(long_text), "application/json");
    summary["overflow"] = {
        {"status", overflow->status},
        {"body", shape(nlohmann::ordered_json::parse(overflow->body))},
        {"type", nlohmann::ordered_json::parse(overflow->body)["error"]["type"]}};

    const auto unauthorized =
        c.Post("/v1/chat/completions", chat_body("hello"), "application/json");
    summary["completion_refused"] = unauthorized->status;
    server.kill();
    server.wait();
    return summary;
}

// The server setup built, as the build placed it beside the program, and
// the tiny model the build wrote.
ServerUnderTest real_server() {
    return {test_support::llama_server().string(), test_support::tiny_model().string()};
}

TEST(FakeServerContract, TheFakeAnswersTheShortExchangeInTheRealShapes) {
    ScratchFolder scratch;
    const fs::path model = scratch.path() / "tiny.gguf";
    std::ofstream(model) << "GGUF";
    const auto fake = test_support::place_fake_llama_server(scratch.path() / "fake");
    const Shape from_fake = exchange({fake.string(), model.string()});

    // What the program relies on, stated once, so a fault shared by both
    // sides still shows.
    EXPECT_EQ(from_fake["version"], "llama.cpp bN");
    for (const auto& [option, accepted] : from_fake["options"].items())
        EXPECT_TRUE(accepted.get<bool>()) << option;
    EXPECT_EQ(from_fake["health"], Shape({{"status", "ok"}}));
    EXPECT_EQ(from_fake["props_refused"]["status"], 401);
    EXPECT_EQ(from_fake["props"]["n_ctx"], kContext);
    EXPECT_EQ(from_fake["stream"]["events"].front(), "finish string");
    EXPECT_EQ(from_fake["stream"]["events"].back(), "done");
    EXPECT_EQ(from_fake["overflow"]["status"], 400);
    EXPECT_EQ(from_fake["overflow"]["type"], "exceed_context_size_error");
    EXPECT_EQ(from_fake["completion_refused"], 401);

    const Shape from_real = exchange(real_server());
    EXPECT_EQ(from_fake, from_real)
        << "fake: " << from_fake.dump(2) << "\nreal: " << from_real.dump(2);
}

}  // namespace
}  // namespace sorvanel::llama
