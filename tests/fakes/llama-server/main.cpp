// A stand-in for the llama.cpp inference server, for tests.
//
// It answers "--version", "--help" and "--list-devices" in the real server's
// formats and, started with a port, serves /health, /props and
// /v1/chat/completions on 127.0.0.1 behind the key in LLAMA_API_KEY, as the
// real server does. What it does is read from the scenario file beside the
// executable ("<executable>.scenario.json", all keys optional), so a test
// copies the program into a folder of its own and writes the scenario
// there. Everything it saw (arguments, key, requests) is appended, one JSON
// object per line, to "<executable>.journal".
//
// Scenario keys:
//   version_stdout, version_stderr, version_exit    the "--version" run
//   help_stdout, help_stderr, help_exit             the "--help" run
//   devices_stdout, devices_exit                    the "--list-devices" run
//   hang: ["--help", ...]                           probe runs that never end
//   load_ms (100), never_ready                      how long /health says 503
//   exit_while_loading: code                        ends with it after load_ms
//   crash_after_ready_ms, crash_exit_code (1)       ends on its own once ready
//   ignore_sigterm                                  keeps serving after SIGTERM
//   non_utf8_output                                 log lines with invalid UTF-8
//   n_ctx (the --ctx-size argument, else 4096), chat_template
//   reply: ["Hello", " world"], reasoning: [...]    the streamed pieces
//   no_role_chunk                                   the stream opens with content, as
//                                                   the real server's does now and then
//   finish_reason ("stop"), prompt_tokens (about one per 4 bytes of the messages)
//   stall_after_pieces + stall_ms                   a pause inside the stream
//   pieces_per_second                               the pieces sent at this steady pace
//                                                   (by a schedule from the stream's
//                                                   start, so slow writes do not add up)
//   cut_after_pieces                                the body ends without [DONE]
//   stream_error_after_pieces + stream_error        an error event in the stream
//   fail_completion: n                             the n-th chat completion (from 1)
//                                                   answers 500, the others as usual
//   context_overflow                                400 exceed_context_size_error, also
//                                                   for a prompt longer than the context
//   wildcard_listener                               also listens on 0.0.0.0 (any port)
//   foreign_listener                                the port is served by a forked
//                                                   process without the key, as if
//                                                   another program held it; this one
//                                                   only waits

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kCommit = "eaced9a";
constexpr const char* kBuildInfo = "b0-eaced9a";

const char* const kHelpText =
#include "help.txt.inc"
    ;

std::string own_path() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("llama-server");
}

Json read_scenario(const std::string& exe) {
    std::ifstream in(exe + ".scenario.json");
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

class Journal {
public:
    explicit Journal(std::string path) : m_path(std::move(path)) {}
    void add(const Json& entry) {
        std::lock_guard lock(m_mutex);
        const std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }

private:
    std::mutex m_mutex;
    std::string m_path;
};

template <class T>
T get(const Json& scenario, const char* key, T fallback) {
    const auto it = scenario.find(key);
    return it == scenario.end() || it->is_null() ? fallback : it->get<T>();
}

// Sleeps until piece `n` is due at `pace` pieces a second from `started`.
void wait_for_turn(std::chrono::steady_clock::time_point started, long n, double pace) {
    const std::chrono::duration<double> due(static_cast<double>(n) / pace);
    std::this_thread::sleep_until(
        started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
}

void write_out(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// One of the three probe runs; returns its exit status.
int answer_probe(const std::string& argument, const Json& scenario) {
    for (const auto& hang : get(scenario, "hang", Json::array())) {
        if (hang == argument) {
            for (;;) std::this_thread::sleep_for(1s);
        }
    }
    if (argument == "--version") {
        write_out(stdout, get<std::string>(scenario, "version_stdout", ""));
        write_out(stderr,
                  get<std::string>(scenario, "version_stderr",
                                   std::string("version: 0.9.0 (build 0, commit ") + kCommit +
                                       ")\nbuilt with GNU 12.2.0 for Linux x86_64\n"));
        return get(scenario, "version_exit", 0);
    }
    if (argument == "--help") {
        write_out(stdout, get<std::string>(scenario, "help_stdout", kHelpText));
        write_out(stderr, get<std::string>(scenario, "help_stderr", ""));
        return get(scenario, "help_exit", 0);
    }
    write_out(stdout,
              get<std::string>(scenario, "devices_stdout", "Available devices:\n  (none)\n"));
    return get(scenario, "devices_exit", 0);
}

struct Options {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::uint32_t n_ctx = 4096;
    std::string model;
};

Options read_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& name = args[i];
        const std::string& value = args[i + 1];
        if (name == "--host") options.host = value;
        if (name == "--port") options.port = std::stoi(value);
        if ((name == "-c" || name == "--ctx-size") && std::stoul(value) > 0)
            options.n_ctx = static_cast<std::uint32_t>(std::stoul(value));
        if (name == "-m" || name == "--model") options.model = value;
    }
    return options;
}

// Most errors: {"code", "message", "type"}.
Json error_body(int code, const std::string& message, const std::string& type) {
    return Json{{"error", {{"code", code}, {"message", message}, {"type", type}}}};
}

// A refused key: the real server writes this one as {"message", "type", "code"}.
Json key_refused_body() {
    return Json{
        {"error",
         {{"message", "Invalid API Key"}, {"type", "authentication_error"}, {"code", 401}}}};
}

// A log line in the server's own form: "0.00.039.398 I srv  server_run_i: model loaded".
void log_line(char level, const std::string& text) {
    static const auto started = std::chrono::steady_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    // Minutes, seconds, milliseconds, microseconds since the start.
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%lld.%02lld.%03lld.%03lld",
                  static_cast<long long>(us / 60'000'000),
                  static_cast<long long>(us / 1'000'000 % 60),
                  static_cast<long long>(us / 1000 % 1000), static_cast<long long>(us % 1000));
    write_out(stderr, std::string(stamp) + " " + level + " " + text + "\n");
}

class FakeServer {
public:
    FakeServer(Json scenario, Options options, Journal& journal, std::optional<std::string> key)
        : m_scenario(std::move(scenario)),
          m_options(std::move(options)),
          m_journal(journal),
          m_key(std::move(key)) {
        m_options.n_ctx = get(m_scenario, "n_ctx", m_options.n_ctx);
    }

    int run() {
        routes();
        if (!m_http.bind_to_port(m_options.host, m_options.port)) {
            log_line('E', "srv    operator(): couldn't bind HTTP server socket, hostname: " +
                              m_options.host + ", port: " + std::to_string(m_options.port));
            return 1;
        }
        log_line('I', "srv  llama_server: initializing ...");
        std::thread([this] { load(); }).detach();
        m_http.listen_after_bind();
        return 0;
    }

    void stop() { m_http.stop(); }

private:
    void load() {
        log_line('I', "srv    load_model: loading model '" + m_options.model + "'");
        if (get(m_scenario, "non_utf8_output", false)) {
            log_line('I', "llama_model_loader: odd bytes \xff\xfe\xc3( here");
            write_out(stdout, "srv    load_model: \x80 stray continuation\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(get(m_scenario, "load_ms", 100)));
        if (m_scenario.contains("exit_while_loading")) {
            log_line('E', "llama_model_load: error loading model");
            std::_Exit(m_scenario["exit_while_loading"].get<int>());
        }
        if (get(m_scenario, "never_ready", false)) return;
        m_ready = true;
        log_line('I', "srv  server_run_i: model loaded");
        log_line('I', "srv  server_on_li: listening on http://" + m_options.host + ":" +
                          std::to_string(m_options.port));
        if (m_scenario.contains("crash_after_ready_ms")) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(m_scenario["crash_after_ready_ms"].get<int>()));
            log_line('E', "srv    operator(): the fake server crashes as asked");
            std::_Exit(get(m_scenario, "crash_exit_code", 1));
        }
    }

    bool authorized(const httplib::Request& request) const {
        if (!m_key) return true;
        return request.get_header_value("Authorization") == "Bearer " + *m_key;
    }

    void note(const httplib::Request& request, bool authorized) {
        Json body = nullptr;
        if (!request.body.empty()) {
            body = Json::parse(request.body, nullptr, false);
            if (body.is_discarded()) body = request.body;
        }
        m_journal.add(Json{{"event", "request"},
                           {"method", request.method},
                           {"path", request.path},
                           {"authorized", authorized},
                           {"with_key", request.has_header("Authorization")},
                           {"body", body}});
    }

    static void send(httplib::Response& response, int status, const Json& body) {
        response.status = status;
        response.set_content(body.dump(), "application/json; charset=utf-8");
    }

    // The checks every endpoint but /health makes, in the real server's order:
    // still loading first, then the key.
    bool admitted(const httplib::Request& request, httplib::Response& response) {
        const bool ok = authorized(request);
        note(request, ok);
        if (!m_ready) {
            send(response, 503, error_body(503, "Loading model", "unavailable_error"));
            return false;
        }
        if (!ok) {
            log_line('W', "srv    operator(): unauthorized: Invalid API Key");
            send(response, 401, key_refused_body());
            return false;
        }
        return true;
    }

    void routes() {
        m_http.Get("/health", [this](const httplib::Request& request, httplib::Response& response) {
            note(request, authorized(request));
            if (m_ready)
                send(response, 200, Json{{"status", "ok"}});
            else
                send(response, 503, error_body(503, "Loading model", "unavailable_error"));
        });
        m_http.Get("/props", [this](const httplib::Request& request, httplib::Response& response) {
            if (!admitted(request, response)) return;
            send(response, 200, props());
        });
        m_http.Post("/v1/chat/completions",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        if (!admitted(request, response)) return;
                        complete(request, response);
                    });
    }

    Json props() const {
        return Json{
            {"default_generation_settings",
             {{"params", {{"temperature", 0.8}, {"top_k", 40}, {"top_p", 0.95}, {"n_predict", -1}}},
              {"n_ctx", m_options.n_ctx}}},
            {"total_slots", 1},
            {"model_alias", m_options.model},
            {"model_path", m_options.model},
            {"modalities", {{"vision", false}, {"video", false}, {"audio", false}}},
            {"chat_template", get<std::string>(m_scenario, "chat_template",
                                               "{% for message in messages %}{{ message.content "
                                               "}}{% endfor %}")},
            {"bos_token", "<s>"},
            {"eos_token", "</s>"},
            {"build_info", kBuildInfo}};
    }

    Json chunk(Json choices) const {
        return Json{{"choices", std::move(choices)},
                    {"created", static_cast<long long>(std::time(nullptr))},
                    {"id", "chatcmpl-fake"},
                    {"model", m_options.model},
                    {"system_fingerprint", kBuildInfo},
                    {"object", "chat.completion.chunk"}};
    }

    static Json delta_choice(Json delta, Json finish = nullptr) {
        return Json::array({Json{
            {"finish_reason", std::move(finish)}, {"index", 0}, {"delta", std::move(delta)}}});
    }

    void complete(const httplib::Request& request, httplib::Response& response) {
        const Json parsed = Json::parse(request.body, nullptr, false);
        // About four bytes of text per token, as a stand-in for the tokenizer.
        std::uint32_t prompt_tokens = 10;
        if (!parsed.is_discarded() && parsed.contains("messages")) {
            for (const auto& message : parsed["messages"]) {
                if (message.contains("content") && message["content"].is_string())
                    prompt_tokens += static_cast<std::uint32_t>(
                        message["content"].get<std::string>().size() / 4);
            }
        }
        if (get(m_scenario, "context_overflow", false) || prompt_tokens > m_options.n_ctx) {
            const std::uint32_t asked = std::max(prompt_tokens, m_options.n_ctx + 100);
            Json body =
                error_body(400,
                           "request (" + std::to_string(asked) +
                               " tokens) exceeds the available context size (" +
                               std::to_string(m_options.n_ctx) + " tokens), try increasing it",
                           "exceed_context_size_error");
            body["error"]["n_prompt_tokens"] = asked;
            body["error"]["n_ctx"] = m_options.n_ctx;
            send(response, 400, body);
            return;
        }
        const long completion = ++m_completions;
        if (completion == get(m_scenario, "fail_completion", -1L)) {
            send(response, 500, error_body(500, "the fake failed this completion", "server_error"));
            return;
        }
        const bool stream = !parsed.is_discarded() && parsed.value("stream", false);
        const bool usage = !parsed.is_discarded() && parsed.contains("stream_options") &&
                           parsed["stream_options"].value("include_usage", false);
        const auto reply = get(m_scenario, "reply", Json::array({"Hello", " world"}));
        const auto reasoning = get(m_scenario, "reasoning", Json::array());
        const std::string finish = get<std::string>(m_scenario, "finish_reason", "stop");
        const Json usage_record{
            {"completion_tokens", reply.size() + reasoning.size()},
            {"prompt_tokens", get(m_scenario, "prompt_tokens", prompt_tokens)},
            {"total_tokens",
             reply.size() + reasoning.size() + get(m_scenario, "prompt_tokens", prompt_tokens)}};
        if (!stream) {
            std::string text;
            for (const auto& piece : reply) text += piece.get<std::string>();
            Json answer{
                {"choices",
                 Json::array({Json{{"finish_reason", finish},
                                   {"index", 0},
                                   {"message", {{"role", "assistant"}, {"content", text}}}}})},
                {"created", static_cast<long long>(std::time(nullptr))},
                {"model", m_options.model},
                {"system_fingerprint", kBuildInfo},
                {"object", "chat.completion"},
                {"usage", usage_record},
                {"id", "chatcmpl-fake"}};
            send(response, 200, answer);
            return;
        }

        std::vector<std::string> events;
        const bool role_chunk = !get(m_scenario, "no_role_chunk", false);
        if (role_chunk)
            events.push_back(
                "data: " +
                chunk(delta_choice({{"role", "assistant"}, {"content", nullptr}})).dump());
        for (const auto& piece : reasoning)
            events.push_back("data: " + chunk(delta_choice({{"reasoning_content", piece}})).dump());
        for (const auto& piece : reply)
            events.push_back("data: " + chunk(delta_choice({{"content", piece}})).dump());
        events.push_back("data: " + chunk(delta_choice(Json::object(), finish)).dump());
        if (usage) {
            Json last = chunk(Json::array());
            last["usage"] = usage_record;
            last["timings"] = Json{{"cache_n", 0},
                                   {"prompt_n", usage_record["prompt_tokens"]},
                                   {"prompt_ms", 1.0},
                                   {"predicted_n", usage_record["completion_tokens"]},
                                   {"predicted_ms", 1.0}};
            events.push_back("data: " + last.dump());
        }
        events.push_back("data: [DONE]");

        const auto scenario = m_scenario;
        response.set_chunked_content_provider(
            "text/event-stream",
            [events, scenario, role_chunk](std::size_t, httplib::DataSink& sink) {
                constexpr long kNever = -2;
                const long stall_after = get(scenario, "stall_after_pieces", kNever);
                const long cut_after = get(scenario, "cut_after_pieces", kNever);
                const long error_after = get(scenario, "stream_error_after_pieces", kNever);
                const double pace = get(scenario, "pieces_per_second", 0.0);
                const auto started = std::chrono::steady_clock::now();
                // The role chunk is not a piece: pieces are counted after it.
                for (std::size_t i = 0; i < events.size(); ++i) {
                    const long pieces =
                        role_chunk ? static_cast<long>(i) - 1 : static_cast<long>(i);
                    if (pace > 0 && pieces > 0) wait_for_turn(started, pieces, pace);
                    if (pieces == stall_after)
                        std::this_thread::sleep_for(
                            std::chrono::milliseconds(get(scenario, "stall_ms", 1000)));
                    if (pieces == cut_after) return false;
                    if (pieces == error_after) {
                        const Json error = error_body(
                            500, get<std::string>(scenario, "stream_error", "the fake failed"),
                            "server_error");
                        const std::string text = "error: " + error.dump() + "\n\n";
                        sink.write(text.data(), text.size());
                        sink.done();
                        return true;
                    }
                    const std::string text = events[i] + "\n\n";
                    if (!sink.write(text.data(), text.size())) return false;
                }
                sink.done();
                return true;
            });
    }

    Json m_scenario;
    Options m_options;
    Journal& m_journal;
    std::optional<std::string> m_key;
    std::atomic<bool> m_ready{false};
    std::atomic<long> m_completions{0};
    httplib::Server m_http;
};

int run(int argc, char** argv) {
    const std::string exe = own_path();
    const Json scenario = read_scenario(exe);
    Journal journal(exe + ".journal");
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* key_value = std::getenv("LLAMA_API_KEY");
    const std::optional<std::string> key =
        key_value ? std::optional<std::string>(key_value) : std::nullopt;
    journal.add(Json{{"event", "start"}, {"args", args}, {"api_key", key ? Json(*key) : Json()}});

    if (args.size() == 1 &&
        (args[0] == "--version" || args[0] == "--help" || args[0] == "--list-devices")) {
        return answer_probe(args[0], scenario);
    }

    std::optional<std::string> served_key = key;
    if (get(scenario, "foreign_listener", false)) {
        const pid_t parent = ::getpid();
        if (::fork() != 0) {
            for (;;) ::pause();  // ended by the signal that ends the start
        }
        // The listener outlives neither the process that was started nor
        // the test, and never knew the key.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) return 0;
        served_key.reset();
    }

    // A listener on every interface beside the loopback one, as a server
    // that reached out of the machine would hold; it lives as long as this.
    if (get(scenario, "wildcard_listener", false)) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::listen(listener, 1) != 0)
            return 3;
    }

    // Signals are taken by one thread, so what happens on SIGTERM can be
    // journaled safely.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    FakeServer server(scenario, read_options(args), journal, served_key);
    std::thread([&] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) continue;
            const bool ignore = get(scenario, "ignore_sigterm", false) && signal == SIGTERM;
            journal.add(Json{{"event", "signal"}, {"signal", signal}, {"ignored", ignore}});
            if (!ignore) {
                server.stop();
                return;
            }
        }
    }).detach();
    return server.run();
}

}  // namespace

// A scenario the fake cannot read ends it with a message, like any failed start.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake llama-server: %s\n", e.what());
        return 1;
    }
}
