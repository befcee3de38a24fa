/*
 * Decides how a model's reasoning mode shapes a generation request. A mode comes either from its
 * stored word or from marker texts in the chat template; choose turns it and the caller's wish
 * into request switches plus a token allowance. apply_thinking writes these and the profile's
 * sampling into the options once, guarded by profile_applied, while reserved_answer_tokens works
 * out the same token total without changing the request. clamp_generation_options separately
 * forces the values into fixed ranges.
 */
#include "sorvanel/core/thinking.hpp"

#include "sorvanel/core/saturating.hpp"

#include <algorithm>

namespace sorvanel::core {

std::string_view thinking_mode_word(ThinkingMode mode) {
    switch (mode) {
        case ThinkingMode::Unknown:
            return "unknown";
        case ThinkingMode::No:
            return "no";
        case ThinkingMode::Optional:
            return "optional";
        case ThinkingMode::Always:
            return "always";
    }
    return "unknown";
}

// Searches through thinking_mode_word, so both directions share one spelling table; a new mode
// must also join this list. Matching is exact: "unknown" gives Unknown, while "No" gives nullopt.
std::optional<ThinkingMode> parse_thinking_mode(std::string_view word) {
    for (auto mode :
         {ThinkingMode::Unknown, ThinkingMode::No, ThinkingMode::Optional, ThinkingMode::Always})
        if (thinking_mode_word(mode) == word) return mode;
    return std::nullopt;
}

ThinkingMode thinking_mode_of_template(const std::optional<std::string>& chat_template) {
    if (!chat_template) return ThinkingMode::No;
    const std::string_view t = *chat_template;
    auto contains = [&](std::string_view needle) {
        return t.find(needle) != std::string_view::npos;
    };
    // Must be tested first: a template with both enable_thinking and <think> can be switched, so
    // it is Optional, not Always.
    if (contains("enable_thinking")) return ThinkingMode::Optional;
    if (contains("reasoning_effort") || contains("<|channel|>") || contains("<think>"))
        return ThinkingMode::Always;
    return ThinkingMode::No;
}

namespace {

struct ThinkingChoice {
    bool reasoning = false;  // use sampling_thinking and add an allowance
    std::uint32_t allowance = 0;
};

// Steps 1, 2 and 4 of applying a mode: the switches and the allowance, but
// not the sampling copy, which reserved_answer_tokens must not do.
ThinkingChoice choose(GenerationOptions& options, ThinkingMode mode) {
    const bool wish = options.thinking.value_or(false);
    switch (mode) {
        case ThinkingMode::Unknown:
        case ThinkingMode::No:
            return {};
        case ThinkingMode::Optional:
            options.enable_thinking = wish;
            if (wish) return {true, kThinkingAllowance};
            return {};
        case ThinkingMode::Always:
            // This mode has no off switch, so a missing or false wish only lowers the effort, and
            // an allowance is still added. Any effort the caller set is overwritten.
            options.reasoning_effort = wish ? "medium" : "low";
            return {true, wish ? kThinkingAllowance : kLowEffortAllowance};
    }
    return {};
}

}  // namespace

GenerationOptions apply_thinking(GenerationOptions options, ThinkingMode mode,
                                 const ModelProfile& profile) {
    // Without this guard a second call would add the allowance to max_tokens again.
    if (options.profile_applied) return options;
    options.profile_applied = true;

    const ThinkingChoice choice = choose(options, mode);
    // Both branches name members of profile, so the reference binds without a copy. A reasoning
    // request falls back to the plain sampling when the profile has no thinking set.
    const std::optional<Sampling>& sampling = choice.reasoning && profile.sampling_thinking
                                                  ? profile.sampling_thinking
                                                  : profile.sampling;
    if (sampling) {
        options.temperature = sampling->temperature;
        if (sampling->top_p) options.top_p = *sampling->top_p;
        if (sampling->repeat_penalty) options.repeat_penalty = *sampling->repeat_penalty;
        // These three follow the profile even when it has no value, so a
        // request never carries a sampler the model's makers did not ask for.
        options.top_k = sampling->top_k;
        options.min_p = sampling->min_p;
        options.presence_penalty = sampling->presence_penalty;
    }
    options.max_tokens = saturating_add(options.max_tokens, choice.allowance);
    return options;
}

std::uint32_t reserved_answer_tokens(const GenerationOptions& options, ThinkingMode mode) {
    // max_tokens already includes the allowance here.
    if (options.profile_applied) return options.max_tokens;
    GenerationOptions copy = options;
    const ThinkingChoice choice = choose(copy, mode);
    return saturating_add(copy.max_tokens, choice.allowance);
}

GenerationOptions clamp_generation_options(GenerationOptions options) {
    options.temperature = std::clamp(options.temperature, 0.0f, 2.0f);
    options.top_p = std::clamp(options.top_p, 0.01f, 1.0f);
    options.repeat_penalty = std::clamp(options.repeat_penalty, 1.0f, 2.0f);
    // After apply_thinking this limit covers answer and allowance together.
    options.max_tokens = std::clamp<std::uint32_t>(options.max_tokens, 1, 32768);
    if (options.top_k) options.top_k = std::min<std::uint32_t>(*options.top_k, 1000);
    if (options.min_p) options.min_p = std::clamp(*options.min_p, 0.0f, 1.0f);
    if (options.presence_penalty)
        options.presence_penalty = std::clamp(*options.presence_penalty, -2.0f, 2.0f);
    if (options.reasoning_effort) {
        const std::string& effort = *options.reasoning_effort;
        if (effort != "low" && effort != "medium" && effort != "high")
            options.reasoning_effort.reset();
    }
    if (options.stop.size() > 4) options.stop.resize(4);
    return options;
}

}  // namespace sorvanel::core
