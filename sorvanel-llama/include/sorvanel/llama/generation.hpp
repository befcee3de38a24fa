#pragma once

// Asking the loaded model for an answer. Every part of the program that
// generates comes through `generate`: one generation streams at a time
// (the others wait their turn under the generation lock), each is registered
// under its request id from before it waits until it returns so a cancel
// reaches it in the queue as well as in the stream, the model's profile is
// applied to the request exactly once, and a reasoning model that spent its
// whole answer on reasoning is asked once more without it.
//
// Plug-ins get the whole answer at once, within an optional deadline that a
// watcher thread enforces by cancelling the request.

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/thinking.hpp"
#include "sorvanel/llama/chat_client.hpp"
#include "sorvanel/llama/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::llama::runtime {

// The smallest token allowance a second attempt without thinking gets.
inline constexpr std::uint32_t kRetryMinTokens = 256;
// How often a watcher whose deadline passed repeats its cancel until the
// generation has returned.
inline constexpr std::chrono::milliseconds kWatchdogRepeat{50};

// Streams one answer from the running model; events reach `sink` on the
// calling thread, in stream order. A failure once the stream was asked for is
// also passed to `sink` as one Failed event before it is thrown. Blocks until
// both attempts are over. Throws CoreError. any thread
client::GenerationOutcome generate(Runtime& runtime, client::GenerationRequest request,
                                   const client::EventSink& sink);

// How many tokens the model in service makes of `text`, counted by its own
// server's tokenizer as it reads a chat message. Throws
// CoreError Runtime when no model serves or the server does not answer.
// any thread
std::uint32_t count_tokens(Runtime& runtime, std::string_view text);

// Raises the cancel flag of the generation registered under `request_id`.
// Never waits for the stream. Throws NotFound "no generation in flight with
// id <id>". any thread
void cancel_generation(Runtime& runtime, const std::string& request_id);

// The options of the second attempt after a model reasoned but wrote no
// answer. `thinking_allowance` is what the profile step added to max_tokens
// for this generation (0 when it added nothing); only that much is taken
// back, so a request that never got the allowance keeps its own limit.
core::GenerationOptions options_without_thinking(core::GenerationOptions options,
                                                 core::ThinkingMode mode,
                                                 std::uint32_t thinking_allowance);

// One attempt, and a second without thinking when the first only reasoned;
// the caller sees one Started and at most one Done. Only `generate` calls it.
client::GenerationOutcome generate_with_retry(const client::BackendClient& client,
                                              const client::GenerationRequest& request,
                                              core::ThinkingMode mode,
                                              std::uint32_t thinking_allowance,
                                              const CancelFlag& cancel,
                                              const client::EventSink& sink);

using Deadline = std::chrono::steady_clock::time_point;

// The request a plug-in's prompt becomes, before the model's profile.
client::GenerationRequest plugin_generation_request(const core::chat::InferRequest& request,
                                                    std::string model_id, std::string request_id);

// A plug-in's generation: the answer text without reasoning, and why it
// ended. With a deadline, a watcher cancels the request once it passes, and
// the call then fails with Runtime "the plugin's time limit passed while the
// model was still answering"; the time spent waiting for a model load or
// for another generation counts. Throws CoreError. any thread
core::chat::InferAnswer generate_for_plugin(Runtime& runtime, core::chat::InferRequest request,
                                            std::optional<Deadline> deadline);

}  // namespace sorvanel::llama::runtime
