#pragma once

// Whether a model reasons before it answers, and the rules that apply that
// mode and the model's sampling defaults to a generation request exactly once,
// reserve room for the answer, and clamp every sampling value into a safe
// range before a request leaves the program. Pure functions; no state.
//
// `Sampling` and `ModelProfile` are the model library's records (the models
// library reads and writes their JSON); they live here because these rules
// and the fit rules read them and the core library cannot depend on the
// models library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core {

enum class ThinkingMode { Unknown, No, Optional, Always };

std::string_view thinking_mode_word(ThinkingMode mode);  // "unknown", "no", "optional", "always"
std::optional<ThinkingMode> parse_thinking_mode(std::string_view word);  // exact words only

// One set of recommended sampling values; an absent member carries no
// recommendation.
struct Sampling {
    float temperature = 0.0f;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<float> min_p;
    std::optional<float> presence_penalty;
    std::optional<float> repeat_penalty;

    bool operator==(const Sampling&) const = default;
};

// A model's thinking behaviour, sampling defaults and language facts, members
// in their JSON order.
struct ModelProfile {
    ThinkingMode thinking = ThinkingMode::Unknown;
    std::optional<Sampling> sampling;
    std::optional<Sampling> sampling_thinking;  // for answers in which the model reasons
    std::optional<std::uint32_t> publisher_language_count;
    std::vector<std::string> verified_languages;
    std::optional<std::string> verified_with;
    std::optional<std::string> caveat;  // "models.caveat.…" key

    bool operator==(const ModelProfile&) const = default;
};

// The options of a generation request that these rules read and write. The
// runtime's request record carries one of these.
struct GenerationOptions {
    std::vector<std::string> stop;
    std::optional<std::string> reasoning_effort;  // "low", "medium", "high"
    std::optional<std::uint32_t> top_k;
    std::optional<float> min_p;
    std::optional<float> presence_penalty;
    float temperature = 0.7f;
    float top_p = 1.0f;
    float repeat_penalty = 1.0f;
    std::uint32_t max_tokens = 1024;
    // Set once the model's profile has been applied; false when a caller builds
    // the request, so applying twice changes nothing.
    bool profile_applied = false;
    // The user's wish to let the model reason.
    std::optional<bool> thinking;
    std::optional<bool> enable_thinking;

    bool operator==(const GenerationOptions&) const = default;
};

inline constexpr std::uint32_t kThinkingAllowance = 2048;
inline constexpr std::uint32_t kLowEffortAllowance = 1024;

// No template → No; contains "enable_thinking" → Optional; contains
// "reasoning_effort", "<|channel|>" or "<think>" → Always; otherwise No.
// Plain case-sensitive substring tests, first rule wins.
ThinkingMode thinking_mode_of_template(const std::optional<std::string>& chat_template);

// Applies the mode and the profile's sampling once: sets `enable_thinking`
// (Optional) or `reasoning_effort` (Always), copies the chosen sampling over
// the options and adds the thinking allowance to max_tokens (saturating).
GenerationOptions apply_thinking(GenerationOptions options, ThinkingMode mode,
                                 const ModelProfile& profile);

// The max_tokens the request would have after apply_thinking with an empty
// profile; the options themselves are not changed.
std::uint32_t reserved_answer_tokens(const GenerationOptions& options, ThinkingMode mode);

// temperature 0..2, top_p 0.01..1, repeat_penalty 1..2, max_tokens 1..32768,
// top_k ≤ 1000, min_p 0..1, presence_penalty −2..2, reasoning_effort only
// "low"/"medium"/"high" (case-sensitive), at most four stop entries.
GenerationOptions clamp_generation_options(GenerationOptions options);

}  // namespace sorvanel::core
