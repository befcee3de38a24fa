/*
 * Measures one fixed prompt on the model that is already loaded and gathers the figures into a
 * flat record that can be written as JSON. The run needs a ready model and its stored plan, both
 * checked before anything is generated. It then goes through the ordinary generation path, whose
 * event callback doubles as the clock for memory readings. Speed is worked out from the outcome's
 * times, while settings are copied from the loaded model and its plan.
 */
#include "sorvanel/llama/benchmark.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/llama/diagnostics.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/llama/plan.hpp"

#include <algorithm>
#include <variant>

namespace sorvanel::llama::runtime {
namespace {

constexpr std::uint32_t kDefaultTokens = 96;
constexpr std::uint32_t kMinTokens = 16;
constexpr std::uint32_t kMaxTokens = 512;

// The larger of the two; a reading that knows nothing leaves the peak alone.
void fold(std::optional<std::uint64_t>& peak, std::optional<std::uint64_t> sample) {
    if (sample) peak = peak ? std::max(*peak, *sample) : *sample;
}

}  // namespace

core::json::Json to_json(const BenchmarkResult& r) {
    using core::json::opt;
    core::json::Json out = core::json::Json::object();
    out["model_id"] = r.model_id;
    out["backend"] = r.backend;
    out["profile"] = r.profile;
    out["accelerator"] = r.accelerator;
    out["context_length"] = r.context_length;
    out["gpu_layers"] = r.gpu_layers;
    out["threads"] = r.threads;
    out["batch_size"] = r.batch_size;
    out["kv_cache_type"] = r.kv_cache_type;
    out["load_ms"] = r.load_ms;
    out["prompt_tokens"] = r.prompt_tokens;
    out["completion_tokens"] = r.completion_tokens;
    out["first_token_ms"] = r.first_token_ms;
    out["total_ms"] = r.total_ms;
    out["tokens_per_second"] = opt(r.tokens_per_second);
    out["peak_resident_bytes"] = opt(r.peak_resident_bytes);
    out["prompt"] = r.prompt;
    out["max_tokens"] = r.max_tokens;
    out["measured_at"] = r.measured_at;
    return out;
}

// Out-of-range requests are pulled to the nearest bound rather than refused: 4 becomes 16, 2000
// becomes 512, and no request gives 96.
std::uint32_t benchmark_token_limit(std::optional<std::uint32_t> requested) {
    return requested ? std::clamp(*requested, kMinTokens, kMaxTokens) : kDefaultTokens;
}

// Speed after the first token only, so the wait for that token does not lower it: 96 tokens, first
// at 500 ms and done at 2500 ms, give 96 / 2.0 = 48 per second.
std::optional<double> tokens_per_second(std::uint32_t completion_tokens,
                                        std::uint64_t first_token_ms, std::uint64_t total_ms) {
    // Also keeps the unsigned subtraction below from wrapping and the divisor above zero.
    if (total_ms <= first_token_ms || completion_tokens == 0) return std::nullopt;
    return static_cast<double>(completion_tokens) /
           (static_cast<double>(total_ms - first_token_ms) / 1000.0);
}

BenchmarkResult benchmark(Runtime& runtime, std::optional<std::uint32_t> max_tokens,
                          const ResidentProbe& probe) {
    // An empty probe falls back to the real memory reading; a caller can pass its own instead.
    const ResidentProbe read_resident = probe ? probe : ResidentProbe(backend_resident_bytes);

    const RuntimeStatus status = runtime.read_status();
    const auto* ready = std::get_if<status::Ready>(&status);
    if (ready == nullptr) throw core::CoreError::runtime("load a model before measuring it");
    // A copy of the status taken at the start, so the reported settings stay those seen before the
    // run.
    const LoadedModel loaded = ready->model;
    const std::uint32_t limit = benchmark_token_limit(max_tokens);
    // The profile, batch size and cache type in the result come from the plan, so a missing plan
    // ends the call before a generation is spent.
    const auto plan = loaded_config(runtime);
    if (!plan) throw core::CoreError::runtime("the loaded model's configuration is unavailable");

    client::GenerationRequest request;
    request.id = "benchmark-" + std::to_string(loaded.pid);
    request.model_id = loaded.model_id;
    request.messages.push_back(
        core::chat::new_message("benchmark", core::Role::User, kBenchmarkPrompt, 0));
    request.options.temperature = 0.0f;
    request.options.top_p = 0.95f;
    request.options.repeat_penalty = 1.1f;
    request.options.max_tokens = limit;

    // A reading before the run gives the peak a starting value even when the answer has too few
    // pieces to reach a sampling point.
    std::optional<std::uint64_t> peak = read_resident(runtime);
    std::uint32_t pieces = 0;
    const auto outcome =
        generate(runtime, std::move(request), [&](const client::GenerationEvent& event) {
            // Reasoning pieces are not counted here, so they trigger no memory reading.
            if (!std::holds_alternative<client::Token>(event)) return;
            ++pieces;  // wraps at 32 bits, as a counter of pieces may
            if (pieces % kBenchmarkSampleEvery == 0) fold(peak, read_resident(runtime));
        });
    fold(peak, read_resident(runtime));

    BenchmarkResult result;
    result.model_id = loaded.model_id;
    result.backend = loaded.backend;
    result.profile = std::string(core::word(plan->profile));
    result.accelerator = std::string(accelerator_variant_word(loaded.accelerator));
    result.context_length = loaded.context_length;
    result.gpu_layers = loaded.gpu_layers;
    result.threads = loaded.threads;
    result.batch_size = plan->batch_size;
    result.kv_cache_type = std::string(kv_cache_type_word(plan->kv_cache_type));
    result.load_ms = loaded.load_ms;
    result.prompt_tokens = outcome.prompt_tokens;
    result.completion_tokens = outcome.completion_tokens;
    result.first_token_ms = outcome.first_token_ms;
    result.total_ms = outcome.total_ms;
    result.tokens_per_second =
        tokens_per_second(outcome.completion_tokens, outcome.first_token_ms, outcome.total_ms);
    // Stays empty when no reading gave a figure, which becomes null in the JSON.
    result.peak_resident_bytes = peak;
    result.prompt = std::string(kBenchmarkPrompt);
    result.max_tokens = limit;
    result.measured_at = core::unix_now();
    return result;
}

}  // namespace sorvanel::llama::runtime
