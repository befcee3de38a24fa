#pragma once

// Measuring the loaded model with one fixed, short prompt: how long the first
// piece takes, how fast the rest follows and how much memory the server
// reaches meanwhile. The prompt goes through `generate`, the same path as a
// chat answer, so it waits its turn behind other generations and the model's
// profile is applied to it as to any request.

#include "sorvanel/core/json.hpp"
#include "sorvanel/llama/runtime.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::llama::runtime {

inline constexpr std::string_view kBenchmarkPrompt = "List three facts about the Alps.";
// The server's memory is sampled on every this many answer pieces, never on
// each one: the probe reads /proc.
inline constexpr std::uint32_t kBenchmarkSampleEvery = 16;

struct BenchmarkResult {
    std::string model_id;
    std::string backend;
    std::string profile;      // "eco", "balanced", "performance"
    std::string accelerator;  // "cpu", ..., "directml"
    std::uint32_t context_length = 0;
    std::uint32_t gpu_layers = 0;
    std::uint32_t threads = 0;
    std::uint32_t batch_size = 0;
    std::string kv_cache_type;  // "f16", "q8_0"
    std::uint64_t load_ms = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint64_t first_token_ms = 0;
    std::uint64_t total_ms = 0;
    std::optional<double> tokens_per_second;
    std::optional<std::uint64_t> peak_resident_bytes;
    std::string prompt;
    std::uint32_t max_tokens = 0;
    std::int64_t measured_at = 0;

    bool operator==(const BenchmarkResult&) const = default;
};

// The nineteen keys in declared order, absent figures as null.
core::json::Json to_json(const BenchmarkResult& result);

// 96 when absent, else clamped to 16..512.
std::uint32_t benchmark_token_limit(std::optional<std::uint32_t> requested);

// Completion tokens over the seconds after the first piece; none when no
// time passed after it or nothing was completed.
std::optional<double> tokens_per_second(std::uint32_t completion_tokens,
                                        std::uint64_t first_token_ms, std::uint64_t total_ms);

// Reads the server's resident memory; `backend_resident_bytes` unless a test
// counts the readings.
using ResidentProbe = std::function<std::optional<std::uint64_t>(Runtime&)>;

// Runs the prompt on the ready model and measures it. Throws Runtime "load a
// model before measuring it" when no model is ready (nothing is loaded),
// Runtime "the loaded model's configuration is unavailable" when the server
// stopped meanwhile, or the generation's error. Blocks for the whole
// generation. any thread
BenchmarkResult benchmark(Runtime& runtime, std::optional<std::uint32_t> max_tokens,
                          const ResidentProbe& probe = {});

}  // namespace sorvanel::llama::runtime
