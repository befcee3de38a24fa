/*
 * Follows a generation request through the thinking rules: a chat template's text gives a mode,
 * and the mode, the caller's wish and the model profile then change the token limit, the reasoning
 * fields and the sampling values. The profile_applied flag ties the steps together: applying sets
 * it, and both a second apply and the answer reserve read it so that the reasoning allowance is
 * counted once. Clamping and the mode words are checked on their own.
 */
#include "sorvanel/core/thinking.hpp"

#include <gtest/gtest.h>

namespace core = sorvanel::core;
using core::ThinkingMode;

namespace {

// Leaving out the wish is a third state beside true and false: a model that always reasons gets a
// smaller allowance for no wish than for true.
core::GenerationOptions options(std::uint32_t max_tokens, std::optional<bool> wish = std::nullopt) {
    core::GenerationOptions o;
    o.max_tokens = max_tokens;
    o.thinking = wish;
    return o;
}

// Sampling values are given by position in these tests: temperature, top_p, top_k, min_p,
// presence_penalty, repeat_penalty.
core::ModelProfile profile_with(core::Sampling plain,
                                std::optional<core::Sampling> thinking = std::nullopt) {
    core::ModelProfile p;
    p.sampling = plain;
    p.sampling_thinking = thinking;
    return p;
}

}  // namespace

TEST(ThinkingTemplate, FirstMatchingRuleWins) {
    EXPECT_EQ(core::thinking_mode_of_template(std::nullopt), ThinkingMode::No);
    EXPECT_EQ(core::thinking_mode_of_template(std::string()), ThinkingMode::No);
    // Both markers are present here; enable_thinking is decided first, so the result is Optional
    // and not the Always that "<think>" alone gives.
    EXPECT_EQ(core::thinking_mode_of_template(std::string("{% if enable_thinking %}<think>")),
              ThinkingMode::Optional);
    EXPECT_EQ(core::thinking_mode_of_template(std::string("<think>")), ThinkingMode::Always);
    EXPECT_EQ(core::thinking_mode_of_template(std::string("x reasoning_effort y")),
              ThinkingMode::Always);
    EXPECT_EQ(core::thinking_mode_of_template(std::string("<|channel|>analysis")),
              ThinkingMode::Always);
    // Markers match by exact case, so neither of these counts.
    EXPECT_EQ(core::thinking_mode_of_template(std::string("<THINK> Enable_Thinking")),
              ThinkingMode::No);
}

TEST(ThinkingApply, AlwaysWithoutWishUsesLowEffort) {
    // Without a wish the allowance is 1024, so 1024 becomes 2048. With the wish true it is 2048,
    // giving 3072.
    const auto o = core::apply_thinking(options(1024), ThinkingMode::Always, {});
    EXPECT_EQ(o.reasoning_effort, "low");
    EXPECT_EQ(o.max_tokens, 2048u);
    EXPECT_TRUE(o.profile_applied);
    auto pre = options(1024, true);
    // An effort already on the request does not survive: the mode and the wish decide it, so
    // "high" becomes "medium".
    pre.reasoning_effort = "high";
    const auto w = core::apply_thinking(pre, ThinkingMode::Always, {});
    EXPECT_EQ(w.reasoning_effort, "medium");
    EXPECT_EQ(w.max_tokens, 3072u);
}

TEST(ThinkingApply, OptionalFollowsTheWish) {
    auto o = core::apply_thinking(options(1024, false), ThinkingMode::Optional, {});
    EXPECT_EQ(o.enable_thinking, false);
    EXPECT_EQ(o.max_tokens, 1024u);
    // No wish counts as a refusal here, and the field is set to false rather than left absent.
    o = core::apply_thinking(options(1024), ThinkingMode::Optional, {});
    EXPECT_EQ(o.enable_thinking, false);
    o = core::apply_thinking(options(1024, true), ThinkingMode::Optional, {});
    EXPECT_EQ(o.enable_thinking, true);
    EXPECT_EQ(o.max_tokens, 3072u);
    EXPECT_FALSE(o.reasoning_effort.has_value());
}

TEST(ThinkingApply, NoAndUnknownAddNothing) {
    for (auto mode : {ThinkingMode::No, ThinkingMode::Unknown}) {
        const auto o = core::apply_thinking(options(1024, true), mode, {});
        EXPECT_EQ(o.max_tokens, 1024u);
        EXPECT_FALSE(o.enable_thinking.has_value());
        EXPECT_FALSE(o.reasoning_effort.has_value());
    }
}

TEST(ThinkingApply, AppliesOnlyOnce) {
    const auto profile = profile_with({0.6f, 0.95f, 20u, std::nullopt, std::nullopt, std::nullopt});
    const auto once = core::apply_thinking(options(1024, true), ThinkingMode::Always, profile);
    // Without the flag set by the first call, this one would add 2048 again and end at 5120.
    const auto twice = core::apply_thinking(once, ThinkingMode::Always, profile);
    EXPECT_EQ(once, twice);
    EXPECT_EQ(twice.max_tokens, 3072u);
}

TEST(ThinkingApply, CopiesSamplingWithAbsentValuesClearingSomeFields) {
    auto o = options(512);
    o.temperature = 1.2f;
    o.top_p = 0.5f;
    o.repeat_penalty = 1.3f;
    o.top_k = 40;
    o.min_p = 0.1f;
    o.presence_penalty = 0.4f;
    const auto applied = core::apply_thinking(
        o, ThinkingMode::No,
        profile_with({0.7f, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(applied.temperature, 0.7f);
    EXPECT_EQ(applied.top_p, 0.5f);  // kept: the profile gives none
    EXPECT_EQ(applied.repeat_penalty, 1.3f);
    // These three follow the profile even when it gives nothing, so the request's own values are
    // dropped; temperature, top_p and repeat_penalty change only when the profile has a value.
    EXPECT_FALSE(applied.top_k.has_value());  // cleared
    EXPECT_FALSE(applied.min_p.has_value());
    EXPECT_FALSE(applied.presence_penalty.has_value());
    const auto full = core::apply_thinking(o, ThinkingMode::No,
                                           profile_with({0.3f, 0.8f, 50u, 0.05f, 1.5f, 1.1f}));
    EXPECT_EQ(full.top_p, 0.8f);
    EXPECT_EQ(full.top_k, 50u);
    EXPECT_EQ(full.min_p, 0.05f);
    EXPECT_EQ(full.presence_penalty, 1.5f);
    EXPECT_EQ(full.repeat_penalty, 1.1f);
}

TEST(ThinkingApply, ReasoningRequestPrefersThinkingSampling) {
    const auto profile =
        profile_with({0.7f, {}, {}, {}, {}, {}}, core::Sampling{0.6f, {}, {}, {}, {}, {}});
    EXPECT_EQ(core::apply_thinking(options(10, true), ThinkingMode::Optional, profile).temperature,
              0.6f);
    EXPECT_EQ(core::apply_thinking(options(10, false), ThinkingMode::Optional, profile).temperature,
              0.7f);
    // No wish is needed here: a model that always reasons takes the thinking sampling anyway.
    EXPECT_EQ(core::apply_thinking(options(10), ThinkingMode::Always, profile).temperature, 0.6f);
    // With no thinking sampling in the profile, a reasoning request falls back to the plain one.
    const auto plain_only = profile_with({0.7f, {}, {}, {}, {}, {}});
    EXPECT_EQ(core::apply_thinking(options(10, true), ThinkingMode::Always, plain_only).temperature,
              0.7f);
    // Without any sampling the request's own values stay.
    auto o = options(10);
    o.temperature = 1.1f;
    EXPECT_EQ(core::apply_thinking(o, ThinkingMode::Always, {}).temperature, 1.1f);
}

TEST(ThinkingApply, AllowanceSaturates) {
    // Adding 2048 to a limit 10 below the maximum would wrap around to 2037, a tiny limit; the sum
    // stops at the maximum instead.
    EXPECT_EQ(
        core::apply_thinking(options(UINT32_MAX - 10, true), ThinkingMode::Always, {}).max_tokens,
        UINT32_MAX);
}

TEST(ThinkingReserve, AnswerReserveByMode) {
    // The reserve must equal the max_tokens that apply_thinking would produce for the same wish
    // and mode, so the figures match the tests above.
    EXPECT_EQ(core::reserved_answer_tokens(options(1024), ThinkingMode::Unknown), 1024u);
    EXPECT_EQ(core::reserved_answer_tokens(options(1024, true), ThinkingMode::No), 1024u);
    EXPECT_EQ(core::reserved_answer_tokens(options(1024, false), ThinkingMode::Optional), 1024u);
    EXPECT_EQ(core::reserved_answer_tokens(options(1024, true), ThinkingMode::Optional), 3072u);
    EXPECT_EQ(core::reserved_answer_tokens(options(1024, true), ThinkingMode::Always), 3072u);
    EXPECT_EQ(core::reserved_answer_tokens(options(1024), ThinkingMode::Always), 2048u);
    auto applied = options(1024, true);
    // The allowance is already inside max_tokens once the profile is applied, so the reserve is
    // the limit as it stands.
    applied.profile_applied = true;
    EXPECT_EQ(core::reserved_answer_tokens(applied, ThinkingMode::Always), 1024u);
}

TEST(ThinkingClamp, EachValueIndependently) {
    core::GenerationOptions o;
    // Every field starts outside its range, so one call shows each lower or upper bound; the
    // second round below pushes several of them past the opposite end.
    o.max_tokens = 0;
    o.top_p = 0.0f;
    o.repeat_penalty = 0.5f;
    o.temperature = 3.0f;
    o.top_k = 5000;
    o.min_p = -0.5f;
    o.presence_penalty = 9.0f;
    // Effort words match by exact case. An unknown word is removed, not replaced by a default.
    o.reasoning_effort = "High";
    // Only the first four stop texts are kept, in their order.
    o.stop = {"a", "b", "c", "d", "e", "f"};
    auto c = core::clamp_generation_options(o);
    EXPECT_EQ(c.max_tokens, 1u);
    EXPECT_EQ(c.top_p, 0.01f);
    EXPECT_EQ(c.repeat_penalty, 1.0f);
    EXPECT_EQ(c.temperature, 2.0f);
    EXPECT_EQ(c.top_k, 1000u);
    EXPECT_EQ(c.min_p, 0.0f);
    EXPECT_EQ(c.presence_penalty, 2.0f);
    EXPECT_FALSE(c.reasoning_effort.has_value());
    EXPECT_EQ(c.stop, (std::vector<std::string>{"a", "b", "c", "d"}));
    o.max_tokens = 50000;
    o.temperature = -1.0f;
    o.presence_penalty = -3.0f;
    o.repeat_penalty = 2.5f;
    o.top_p = 1.5f;
    o.reasoning_effort = "medium";
    c = core::clamp_generation_options(o);
    EXPECT_EQ(c.max_tokens, 32768u);
    EXPECT_EQ(c.temperature, 0.0f);
    EXPECT_EQ(c.presence_penalty, -2.0f);
    EXPECT_EQ(c.repeat_penalty, 2.0f);
    EXPECT_EQ(c.top_p, 1.0f);
    EXPECT_EQ(c.reasoning_effort, "medium");
    // Absent optional values stay absent; clamping does not fill in a bound for them.
    core::GenerationOptions absent;
    const auto a = core::clamp_generation_options(absent);
    EXPECT_FALSE(a.top_k || a.min_p || a.presence_penalty || a.reasoning_effort);
}

TEST(ThinkingWords, RoundTrip) {
    for (auto mode :
         {ThinkingMode::Unknown, ThinkingMode::No, ThinkingMode::Optional, ThinkingMode::Always})
        EXPECT_EQ(core::parse_thinking_mode(core::thinking_mode_word(mode)), mode);
    EXPECT_FALSE(core::parse_thinking_mode("Always").has_value());
}
