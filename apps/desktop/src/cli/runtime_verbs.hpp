#pragma once

// The `runtime` verb: the runtime's state, loading, stopping and restarting a
// model, one question to the loaded model, the server's memory, a measured
// load-answer-stop cycle, a measured switch and the offline check. Every
// figure is meant for a person checking the program's behaviour by hand.

#include "cli/context.hpp"

#include "sorvanel/llama/chat_client.hpp"

#include <optional>
#include <span>
#include <string>

namespace sorvanel::desktop::cli {

// `words`: the subcommand first. Throws CoreError.
std::string runtime_command(CliContext& context, std::span<const std::string> words);

// "<n.n> tokens/s" over the time after the first token, or "not measurable".
std::string speed_text(const llama::client::GenerationOutcome& outcome);

// The id, or Runtime "no model is loaded; add `--model <model-id>` to load
// one for this command".
std::string no_model_loaded(const std::optional<std::string>& model_id);

// The text, or the fixed question of `runtime bench`.
std::string default_prompt(const std::optional<std::string>& text);

// A request the console sends: one user message for the conversation "cli",
// temperature 0.7, top_p 0.95, repeat penalty 1.1 and the model's own profile.
llama::client::GenerationRequest console_request(std::string id, std::string model_id,
                                                 std::string_view text, std::uint32_t max_tokens);

}  // namespace sorvanel::desktop::cli
