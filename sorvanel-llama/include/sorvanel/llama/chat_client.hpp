#pragma once
// The program's side of the streamed chat exchange with a running inference
// server: one POST to /v1/chat/completions per call, the answer read line by
// line, every piece of answer and reasoning text handed to the caller as it
// arrives, and the server's error answers turned into a fixed set of messages.
// A call keeps no state after it returns.

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/thinking.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvanel::llama::client {

// What any part of the program asks the model.
struct GenerationRequest {
    std::string id;
    std::string model_id;
    std::vector<core::Message> messages;
    std::optional<std::string> system_prompt;
    core::GenerationOptions options;
};

enum class FinishReason { Stop = 0, Length = 1, Abort = 2 };

struct Started {
    std::string request_id;
    bool operator==(const Started&) const = default;
};
struct Token {
    std::string request_id;
    std::string piece;
    bool operator==(const Token&) const = default;
};
struct Reasoning {
    std::string request_id;
    std::string piece;
    bool operator==(const Reasoning&) const = default;
};
struct Done {
    std::string request_id;
    FinishReason finish = FinishReason::Stop;
    bool operator==(const Done&) const = default;
};
// Never sent by the client; the generation around it reports a failure so.
struct Failed {
    std::string request_id;
    std::string code;
    std::string message;
    bool operator==(const Failed&) const = default;
};
using GenerationEvent = std::variant<Started, Token, Reasoning, Done, Failed>;

// Runs on the calling thread between two reads; it cannot stop the stream,
// the cancel flag does.
using EventSink = std::function<void(GenerationEvent)>;

struct GenerationOutcome {
    std::uint64_t first_token_ms = 0;  // from the accepted answer to the first piece
    std::uint64_t total_ms = 0;        // from the accepted answer to the end
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    bool operator==(const GenerationOutcome&) const = default;
};

// How a stream's transfer is bounded in time.
struct StreamLimits {
    std::chrono::seconds connect{5};
    // A stream that sends nothing for this long is broken; a serving server
    // writes a keep-alive line well within it.
    std::chrono::seconds idle{120};
};

// One running server's address and key. The key travels only in the
// Authorization header and is never logged.
struct BackendClient {
    std::string base_url;                      // "http://127.0.0.1:PORT"
    std::optional<std::string> authorization;  // "Bearer <key>"
    StreamLimits limits;
};

BackendClient new_client(std::uint16_t port, std::string_view api_key);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The compact JSON body for `request`: options clamped, members of every
// object in ascending byte order, optional members only when set.
std::string build_request_body(const GenerationRequest& request);

// The pieces a stream may bring before reading stops: the clamped
// `max_tokens` plus a margin of a quarter of it, at least kPieceMarginMin.
// A stream that goes past it ends with FinishReason::Length and a WARN.
inline constexpr std::uint64_t kPieceMarginMin = 64;
std::uint32_t piece_limit(const GenerationRequest& request);

// The error for an error answer (status given) or an error report inside the
// stream (no status).
core::CoreError read_error_body(std::optional<std::uint16_t> status, std::string_view body);

// Blocks until the stream ends. The cancel flag is read after each line and,
// while the server is silent, on libcurl's progress timer (about once a
// second), so a cancel never waits for the next line. Throws CoreError (kind Runtime) when there is
// no answer; pieces already delivered stay delivered.
GenerationOutcome stream_chat_completion(const BackendClient& client,
                                         const GenerationRequest& request, const CancelFlag& cancel,
                                         const EventSink& sink);

}  // namespace sorvanel::llama::client
