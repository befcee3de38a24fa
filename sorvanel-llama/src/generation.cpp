#include "sorvanel/llama/generation.hpp"

#include "loopback_request.hpp"

// A generation registers its cancel flag before it queues for the generation
// lock and removes it only on its way out, and only while the entry is still
// its own: a later request under the same id has replaced it by then and must
// stay cancellable. The lock is held over both attempts, so a second attempt
// never lets another generation in between. The in-flight count covers just
// the streaming, which is what the idle unload and the switch ask about.
//
// A plug-in's deadline is kept by a watcher thread that starts before the
// model is made ready, so the wait for a load counts against it. Once the
// deadline has passed, the watcher cancels the request id again every 50 ms
// until the generation returns: a cancel that came before the id was
// registered would otherwise be lost, and the generation would run to its
// own end.

#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/untrusted.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace sorvanel::llama::runtime {
namespace {
// A tokenize of a whole document part is quick; the answer lists every token.
constexpr std::chrono::milliseconds kTokenizeLimit{30'000};
constexpr std::size_t kMaxTokenizeAnswerBytes = std::size_t{64} * 1024 * 1024;
}  // namespace

namespace {

namespace log = core::log;
using client::Done;
using client::GenerationEvent;
using client::GenerationOutcome;
using client::GenerationRequest;
using core::CoreError;

CoreError cancelled() { return CoreError::runtime("generation was cancelled"); }

CoreError time_limit_passed() {
    return CoreError::runtime("the plugin's time limit passed while the model was still answering");
}

// Keeps a request id registered while the generation runs.
class Registration {
public:
    Registration(CancelRegistry& registry, std::string id)
        : m_registry(registry), m_id(std::move(id)), m_flag(m_registry.add(m_id)) {}
    ~Registration() { end(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    const CancelFlag& flag() const { return m_flag; }
    void end() {
        if (m_ended) return;
        m_ended = true;
        m_registry.remove(m_id, m_flag);
    }

private:
    CancelRegistry& m_registry;
    std::string m_id;
    CancelFlag m_flag;
    bool m_ended = false;
};

// Counts one stream in flight and marks the runtime active at both ends.
class InFlight {
public:
    explicit InFlight(Runtime& runtime) : m_runtime(runtime) {
        ++m_runtime.generations_in_flight;
        m_runtime.touch_activity();
    }
    ~InFlight() { end(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    void end() {
        if (m_ended) return;
        m_ended = true;
        --m_runtime.generations_in_flight;
        m_runtime.touch_activity();
    }

private:
    Runtime& m_runtime;
    bool m_ended = false;
};

// What a generation takes from the running model.
struct Serving {
    client::BackendClient client;
    core::ThinkingMode thinking = core::ThinkingMode::Unknown;
    core::ModelProfile profile;
};

Serving serving_model(Runtime& runtime) {
    auto guard = runtime.lock_state();
    return std::visit(
        core::Overloaded{
            [](const state::Idle&) -> Serving {
                throw CoreError::runtime("no model is loaded; choose one in Models");
            },
            [](const state::Dormant&) -> Serving {
                throw CoreError::runtime("no model is loaded; choose one in Models");
            },
            [](const state::Loading& s) -> Serving {
                throw CoreError::runtime(fmt::format("{} is still loading", s.model_id));
            },
            [](const state::Failed& s) -> Serving { throw CoreError::runtime(s.message); },
            [](const state::Running& s) -> Serving {
                const auto& server = *s.model->server_handle;
                return {client::new_client(server.port(), server.api_key()),
                        s.model->loaded.thinking, s.model->model_profile};
            },
        },
        *guard);
}

GenerationOutcome merge(const GenerationOutcome& first, const GenerationOutcome& second) {
    GenerationOutcome merged;
    merged.first_token_ms = first.first_token_ms;
    merged.total_ms = core::saturating_add(first.total_ms, second.total_ms);
    merged.prompt_tokens = second.prompt_tokens;
    // Wraps like the counters it adds.
    merged.completion_tokens = first.completion_tokens + second.completion_tokens;
    return merged;
}

// --- plug-in generations -----------------------------------------------------

// The watcher of one plug-in generation's deadline. Without a deadline it
// starts no thread.
class DeadlineWatcher {
public:
    DeadlineWatcher(Runtime& runtime, std::string request_id, std::optional<Deadline> deadline)
        : m_channel(std::make_shared<Channel>()) {
        if (!deadline) return;
        try {
            m_thread = platform::start_thread(
                "sorvanel-deadline", [channel = m_channel, &runtime, id = std::move(request_id),
                                      at = *deadline] { watch(*channel, runtime, id, at); });
        } catch (const std::system_error& e) {
            throw CoreError::runtime(
                fmt::format("cannot start the plug-in's deadline watcher: {}", e.what()));
        }
    }
    ~DeadlineWatcher() { finish(); }
    DeadlineWatcher(const DeadlineWatcher&) = delete;
    DeadlineWatcher& operator=(const DeadlineWatcher&) = delete;

    // Tells the watcher the generation has returned and waits for it to end.
    void finish() {
        {
            std::lock_guard lock(m_channel->mutex);
            m_channel->returned = true;
        }
        m_channel->wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    // Read after `finish`.
    bool timed_out() const { return m_channel->timed_out.load(); }

private:
    struct Channel {
        std::mutex mutex;  // guards returned
        std::condition_variable wake;
        bool returned = false;
        std::atomic<bool> timed_out{false};
    };

    static void watch(Channel& channel, Runtime& runtime, const std::string& id, Deadline at) {
        std::unique_lock lock(channel.mutex);
        const auto returned = [&] { return channel.returned; };
        if (channel.wake.wait_until(lock, at, returned)) return;
        channel.timed_out = true;
        do {
            lock.unlock();
            // Not registered (yet, or any more) is no failure here.
            runtime.cancel_registry.cancel(id);
            lock.lock();
        } while (!channel.wake.wait_for(lock, kWatchdogRepeat, returned));
    }

    std::shared_ptr<Channel> m_channel;
    std::thread m_thread;
};

std::string plugin_request_id() { return fmt::format("plugin-{}", core::ids::unix_nanos()); }

// The id of the model ready to answer a plug-in.
std::string ready_model_id(Runtime& runtime) {
    return std::visit(
        core::Overloaded{
            [](const status::NotConfigured&) -> std::string {
                throw CoreError::runtime("no inference backend is available");
            },
            [](const status::Idle&) -> std::string {
                throw CoreError::runtime("no model is loaded");
            },
            [](const status::Dormant&) -> std::string {
                throw CoreError::runtime("no model is loaded");
            },
            [](const status::Loading& s) -> std::string {
                throw CoreError::runtime(fmt::format("{} is still loading", s.model_id));
            },
            [](const status::Failed& s) -> std::string { throw CoreError::runtime(s.message); },
            [](const status::Ready& s) -> std::string { return s.model.model_id; },
        },
        runtime.read_status());
}

core::StopReason stop_reason_of(client::FinishReason finish) {
    switch (finish) {
        case client::FinishReason::Stop:
            return core::StopReason::EndOfTurn;
        case client::FinishReason::Length:
            return core::StopReason::MaxTokens;
        case client::FinishReason::Abort:
            return core::StopReason::Cancelled;
    }
    return core::StopReason::EndOfTurn;
}

}  // namespace

GenerationOutcome generate(Runtime& runtime, GenerationRequest request,
                           const client::EventSink& sink) {
    if (request.messages.empty())
        throw CoreError::invalid_input("a completion needs at least one message");
    Registration registration(runtime.cancel_registry, request.id);
    const CancelFlag& cancel = registration.flag();
    std::lock_guard turn(runtime.generation_lock());
    if (cancel->load()) throw cancelled();
    const LoadedModel loaded = ensure_loaded(runtime);
    if (loaded.model_id != request.model_id)
        throw CoreError::runtime("the selected model changed before the request could run");
    if (cancel->load()) throw cancelled();
    const Serving serving = serving_model(runtime);

    InFlight in_flight(runtime);
    const std::uint32_t asked_tokens = request.options.max_tokens;
    const bool applied_before = request.options.profile_applied;
    request.options =
        core::apply_thinking(std::move(request.options), serving.thinking, serving.profile);
    const std::uint32_t allowance = applied_before ? 0 : request.options.max_tokens - asked_tokens;

    std::optional<CoreError> failure;
    GenerationOutcome outcome;
    try {
        outcome =
            generate_with_retry(serving.client, request, serving.thinking, allowance, cancel, sink);
    } catch (const CoreError& e) {
        failure = e;
    }
    in_flight.end();
    registration.end();
    if (failure) {
        sink(client::Failed{request.id, std::string(core::error_code(*failure)),
                            failure->display()});
        throw *failure;
    }
    return outcome;
}

void cancel_generation(Runtime& runtime, const std::string& request_id) {
    if (!runtime.cancel_registry.cancel(request_id))
        throw CoreError::not_found(fmt::format("no generation in flight with id {}", request_id));
}

core::GenerationOptions options_without_thinking(core::GenerationOptions options,
                                                 core::ThinkingMode mode,
                                                 std::uint32_t thinking_allowance) {
    switch (mode) {
        case core::ThinkingMode::Optional:
            options.enable_thinking = false;
            options.max_tokens = core::saturating_sub(options.max_tokens, thinking_allowance);
            if (options.max_tokens < kRetryMinTokens) options.max_tokens = kRetryMinTokens;
            break;
        case core::ThinkingMode::Always:
            options.reasoning_effort = "low";
            break;
        case core::ThinkingMode::Unknown:
        case core::ThinkingMode::No:
            break;
    }
    return options;
}

GenerationOutcome generate_with_retry(const client::BackendClient& client,
                                      const GenerationRequest& request, core::ThinkingMode mode,
                                      std::uint32_t thinking_allowance, const CancelFlag& cancel,
                                      const client::EventSink& sink) {
    bool answered = false;
    bool reasoned = false;
    std::optional<Done> held;
    const GenerationOutcome first =
        client::stream_chat_completion(client, request, cancel, [&](GenerationEvent event) {
            if (auto* done = std::get_if<Done>(&event)) {
                held = std::move(*done);
                return;
            }
            if (const auto* token = std::get_if<client::Token>(&event)) {
                if (!core::text::trim(token->piece).empty()) answered = true;
            } else if (std::holds_alternative<client::Reasoning>(event)) {
                reasoned = true;
            }
            sink(std::move(event));
        });
    if (answered || !reasoned || mode == core::ThinkingMode::No || cancel->load()) {
        if (held) sink(std::move(*held));
        return first;
    }

    log::info(kLogTarget,
              "the model used its allowance thinking and wrote no answer; asking again without "
              "thinking",
              {{"tokens", first.completion_tokens}});
    GenerationRequest again = request;
    again.options = options_without_thinking(request.options, mode, thinking_allowance);
    const GenerationOutcome second =
        client::stream_chat_completion(client, again, cancel, [&](GenerationEvent event) {
            // The caller sees one start for the whole generation.
            if (std::holds_alternative<client::Started>(event)) return;
            sink(std::move(event));
        });
    return merge(first, second);
}

GenerationRequest plugin_generation_request(const core::chat::InferRequest& request,
                                            std::string model_id, std::string request_id) {
    GenerationRequest out;
    out.id = std::move(request_id);
    out.model_id = std::move(model_id);
    out.messages = {
        core::chat::new_message("plugin", core::Role::User, request.prompt, core::unix_now())};
    out.system_prompt = request.system;
    core::GenerationOptions& options = out.options;
    options.stop.clear();
    options.temperature = request.temperature.value_or(0.7f);
    options.top_p = 0.95f;
    options.repeat_penalty = 1.1f;
    options.max_tokens = request.max_tokens.value_or(1024);
    options.profile_applied = false;
    return out;
}

std::uint32_t count_tokens(Runtime& runtime, std::string_view text) {
    std::uint16_t port = 0;
    std::string api_key;
    {
        auto guard = runtime.lock_state();
        const auto* running = std::get_if<state::Running>(&*guard);
        if (running == nullptr)
            throw CoreError::runtime("no model is loaded, so the text cannot be measured");
        port = running->model->server_handle->port();
        api_key = running->model->server_handle->api_key();
    }
    core::json::Json body = core::json::Json::object();
    body["content"] = text;
    const auto answer = server::loopback_post(port, "/tokenize", api_key, body.dump(),
                                              kTokenizeLimit, kMaxTokenizeAnswerBytes);
    if (const auto* failure = std::get_if<std::string>(&answer))
        throw CoreError::runtime(fmt::format("the backend did not answer /tokenize: {}", *failure));
    const auto& ok = std::get<server::LoopbackAnswer>(answer);
    if (ok.status != 200)
        throw CoreError::runtime(
            fmt::format("the backend did not answer /tokenize: HTTP status {}", ok.status));
    // The strict reader, as for every reply of the server: its depth limit
    // keeps a broken or hostile reply from exhausting the stack, and a key
    // given twice is no answer. The size is bounded by the request.
    core::json::Json parsed;
    try {
        parsed = core::json::parse_strict_value(ok.body);
    } catch (const core::json::JsonError&) {
        throw CoreError::runtime("unreadable /tokenize response");
    }
    const auto tokens = parsed.is_object() ? parsed.find("tokens") : parsed.end();
    if (!parsed.is_object() || tokens == parsed.end() || !tokens->is_array())
        throw CoreError::runtime("unreadable /tokenize response");
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(tokens->size(), std::numeric_limits<std::uint32_t>::max()));
}

core::chat::InferAnswer generate_for_plugin(Runtime& runtime, core::chat::InferRequest request,
                                            std::optional<Deadline> deadline) {
    request = core::chat::validate_infer_request(std::move(request));
    // A plug-in's texts come from outside: they may not open turns of their own.
    request.prompt = core::untrusted::neutralize(request.prompt);
    if (request.system) request.system = core::untrusted::neutralize(*request.system);
    const std::string request_id = plugin_request_id();
    DeadlineWatcher watcher(runtime, request_id, deadline);

    core::chat::InferAnswer answer;
    std::optional<CoreError> failure;
    try {
        ensure_loaded(runtime);
        std::string model_id = ready_model_id(runtime);
        generate(runtime, plugin_generation_request(request, std::move(model_id), request_id),
                 [&](GenerationEvent event) {
                     if (auto* token = std::get_if<client::Token>(&event))
                         answer.text += token->piece;
                     else if (const auto* done = std::get_if<Done>(&event))
                         answer.stop_reason = stop_reason_of(done->finish);
                 });
    } catch (const CoreError& e) {
        failure = e;
    }
    watcher.finish();
    if (watcher.timed_out()) throw time_limit_passed();
    if (failure) throw *failure;
    return answer;
}

}  // namespace sorvanel::llama::runtime
