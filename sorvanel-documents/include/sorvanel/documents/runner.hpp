#pragma once

// One document task with the loaded model: the text split into parts, one
// generation per chosen part, several part summaries merged in a reduce
// pass, and the final text. The runner talks to the outside only through a
// generator and three hooks, so the window and the command line run the very
// same code with hooks of their own.

#include "sorvanel/documents/chunks.hpp"
#include "sorvanel/llama/chat_client.hpp"
#include "sorvanel/llama/runtime.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace sorvanel::documents::task {

struct TaskOutcome {
    std::string text;
    chunks::TaskCoverage coverage;
    bool fence_was_escaped = false;
    bool looks_like_injection = false;
    bool cancelled = false;
};

struct PassProgress {
    std::uint64_t index = 0;  // from 1
    std::uint64_t total = 0;
};
struct TokenProgress {
    std::string text;
};
using TaskProgress = std::variant<PassProgress, TokenProgress>;

// Tokens the loaded model makes of a text, by its own tokenizer; throws
// CoreError. `runtime_token_counter` is the real one.
using TokenCounter = std::function<std::uint32_t(std::string_view text)>;
TokenCounter runtime_token_counter(llama::runtime::Runtime& runtime);

struct RunHooks {
    std::function<bool()> is_cancelled;
    std::function<void(const std::string& request_id)> record_generation_id;
    std::function<void(TaskProgress)> progress;
    // When set, each part's prompt is measured before it is sent and a part
    // that does not fit the context beside its answer is split further; the
    // parts themselves come from an estimate, which text of many tokens per
    // character (another script, code, numbers) overruns.
    TokenCounter count_tokens;
};

// One generation: blocks until it is over, streaming events to the sink;
// throws CoreError. `runtime_generator` is the real one.
using Generator = std::function<llama::client::GenerationOutcome(llama::client::GenerationRequest,
                                                                 const llama::client::EventSink&)>;
Generator runtime_generator(llama::runtime::Runtime& runtime);

enum class Streaming { Off, On };

// The loaded model's context length, or Runtime "no model is loaded, so
// Sorvanel cannot work on a document yet".
std::uint32_t context_length_or_error(const llama::runtime::RuntimeStatus& status);

// The whole task. A cancelled run returns what was finished; every failure
// is a thrown CoreError.
TaskOutcome run_task(const Generator& generate, const TaskInput& input, const std::string& run_id,
                     const RunHooks& hooks);

// Blank-input check of ask and translate: InvalidInput "type a question about
// the document first" / "choose a language to translate into first".
void check_task_input(TaskKind kind, std::string_view input);

}  // namespace sorvanel::documents::task
