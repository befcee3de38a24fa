#pragma once

// An in-process stand-in for the chat endpoint of the inference server: each
// request is answered by the next script in its queue (the last one again
// once the queue is used up), byte for byte and with pauses, so every framing
// and timing case is fast and exact. Also the recorder of what a generation's
// callback received.

#include "sorvanel/llama/chat_client.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace sorvanel::llama::testing {

inline constexpr std::string_view kKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One step of a scripted answer: bytes to send, after a pause.
struct Step {
    std::string bytes;
    std::chrono::milliseconds pause{0};
};
enum class Ending { Clean, Cut };

struct Script {
    int status = 200;
    std::vector<Step> steps;
    Ending ending = Ending::Clean;
};

class ScriptedServer {
public:
    ScriptedServer() {
        m_server.Post("/v1/chat/completions",
                      [this](const httplib::Request& request, httplib::Response& response) {
                          Script script;
                          {
                              std::lock_guard lock(m_mutex);
                              m_headers = request.headers;
                              m_bodies.push_back(request.body);
                              script = m_scripts.at(std::min(m_next, m_scripts.size() - 1));
                              ++m_next;
                          }
                          response.status = script.status;
                          response.set_chunked_content_provider(
                              "text/event-stream", [script](std::size_t, httplib::DataSink& sink) {
                                  for (const auto& step : script.steps) {
                                      std::this_thread::sleep_for(step.pause);
                                      if (!sink.write(step.bytes.data(), step.bytes.size()))
                                          return false;
                                  }
                                  if (script.ending == Ending::Cut) return false;
                                  sink.done();
                                  return true;
                              });
                      });
        m_server.Post("/tokenize", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            response.set_content(m_tokenize_reply, "application/json");
        });
        m_port = static_cast<std::uint16_t>(m_server.bind_to_any_port("127.0.0.1"));
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedServer() {
        m_server.stop();
        m_thread.join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Every request from now on gets this answer.
    void script(int status, std::vector<Step> steps, Ending ending = Ending::Clean) {
        std::lock_guard lock(m_mutex);
        m_scripts = {Script{status, std::move(steps), ending}};
        m_next = 0;
        m_bodies.clear();
    }
    // One answer per request, in order.
    void scripts(std::vector<Script> scripts) {
        std::lock_guard lock(m_mutex);
        m_scripts = std::move(scripts);
        m_next = 0;
        m_bodies.clear();
    }

    // The body every /tokenize is answered with.
    void tokenize_reply(std::string body) {
        std::lock_guard lock(m_mutex);
        m_tokenize_reply = std::move(body);
    }

    std::uint16_t port() const { return m_port; }
    client::BackendClient client() const { return client::new_client(m_port, kKey); }
    httplib::Headers headers() const {
        std::lock_guard lock(m_mutex);
        return m_headers;
    }
    // The last request's body.
    std::string body() const {
        std::lock_guard lock(m_mutex);
        return m_bodies.empty() ? std::string() : m_bodies.back();
    }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }

private:
    httplib::Server m_server;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;  // guards the members below
    std::vector<Script> m_scripts{Script{}};
    std::size_t m_next = 0;
    std::string m_tokenize_reply = R"({"tokens":[1,2,3]})";
    httplib::Headers m_headers;
    std::vector<std::string> m_bodies;
};

inline std::string data(const std::string& json) { return "data: " + json + "\n\n"; }
inline std::string content(const std::string& text) {
    return data(R"({"choices":[{"delta":{"content":")" + text + R"("},"index":0}]})");
}
inline std::string reasoning(const std::string& text) {
    return data(R"({"choices":[{"delta":{"reasoning_content":")" + text + R"("},"index":0}]})");
}
inline std::string usage(std::uint32_t prompt, std::uint32_t completion) {
    return data(R"({"choices":[],"usage":{"completion_tokens":)" + std::to_string(completion) +
                R"(,"prompt_tokens":)" + std::to_string(prompt) + "}}");
}

// What a callback received, in order. Safe to read from another thread.
struct Recorded {
    mutable std::mutex mutex;  // guards events
    std::vector<client::GenerationEvent> events;

    client::EventSink sink() {
        return [this](client::GenerationEvent event) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        };
    }
    std::vector<client::GenerationEvent> all() const {
        std::lock_guard lock(mutex);
        return events;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
    template <class Kind>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : all()) n += std::holds_alternative<Kind>(e) ? 1 : 0;
        return n;
    }
    // Reasoning in brackets, then answer text, in stream order.
    std::string text() const {
        std::string out;
        for (const auto& e : all()) {
            if (const auto* r = std::get_if<client::Reasoning>(&e)) out += "[" + r->piece + "]";
            if (const auto* t = std::get_if<client::Token>(&e)) out += t->piece;
        }
        return out;
    }
    std::optional<client::FinishReason> done() const {
        const auto seen = all();
        if (seen.empty()) return std::nullopt;
        if (const auto* d = std::get_if<client::Done>(&seen.back())) return d->finish;
        return std::nullopt;
    }
    bool started() const {
        const auto seen = all();
        return !seen.empty() && std::holds_alternative<client::Started>(seen.front());
    }
};

}  // namespace sorvanel::llama::testing
