/*
 * Gives conversations and messages their JSON form and checks text before it enters a chat or an
 * inference request. Text that breaks a limit is refused with an invalid-input CoreError, while
 * numeric settings of a request are pulled into range instead. New messages pass through
 * validate_message, so they hold trimmed, non-empty content. fit_history picks the newest run of
 * messages that fits a context budget, with costs estimated from character counts.
 */
#include "sorvanel/core/chat.hpp"

#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace sorvanel::core {

// A word changed here must change in parse_role too, or a role written to JSON could no longer be
// parsed back.
std::string_view role_word(Role role) {
    switch (role) {
        case Role::System:
            return "system";
        case Role::User:
            return "user";
        case Role::Assistant:
            return "assistant";
    }
    // Reached just for a value outside the enumerators, such as one cast from an integer.
    return "user";
}

std::string_view stop_reason_word(StopReason reason) {
    switch (reason) {
        case StopReason::EndOfTurn:
            return "end_of_turn";
        case StopReason::MaxTokens:
            return "max_tokens";
        case StopReason::Cancelled:
            return "cancelled";
        case StopReason::StopSequence:
            return "stop_sequence";
    }
    return "end_of_turn";
}

json::Json to_json(const Conversation& conversation) {
    json::Json out = json::Json::object();
    out["id"] = conversation.id;
    out["title"] = conversation.title;
    out["model_id"] = json::opt(conversation.model_id);
    out["created_at"] = conversation.created_at;
    out["updated_at"] = conversation.updated_at;
    return out;
}

json::Json to_json(const Message& message) {
    json::Json out = json::Json::object();
    out["id"] = message.id;
    out["conversation_id"] = message.conversation_id;
    out["role"] = std::string(role_word(message.role));
    out["content"] = message.content;
    out["created_at"] = message.created_at;
    out["error_code"] = json::opt(message.error_code);
    return out;
}

// Carries over the what() text alone; the type of the caught exception is lost.
CoreError invalid_input_from(const std::exception& error) {
    return CoreError::invalid_input(error.what());
}

namespace chat {

std::string take_chars(std::string_view text, std::size_t n) {
    return std::string(text::take_chars(text, n));
}

// The limit is counted after trimming, so surrounding whitespace never makes a title too long.
// Callers must store the returned copy, not their input.
std::string validate_title(std::string_view title) {
    const std::string_view trimmed = text::trim(title);
    if (trimmed.empty()) throw CoreError::invalid_input("title must not be empty");
    if (text::char_count(trimmed) > kMaxTitleChars)
        throw CoreError::invalid_input(
            fmt::format("title must be at most {} characters", kMaxTitleChars));
    return std::string(trimmed);
}

std::string validate_message(std::string_view content) {
    const std::string_view trimmed = text::trim(content);
    if (trimmed.empty()) throw CoreError::invalid_input("message must not be empty");
    if (text::char_count(trimmed) > kMaxMessageChars)
        throw CoreError::invalid_input(
            fmt::format("message must be at most {} characters", kMaxMessageChars));
    return std::string(trimmed);
}

// The match is exact and case-sensitive: "User" throws.
Role parse_role(std::string_view text) {
    if (text == "system") return Role::System;
    if (text == "user") return Role::User;
    if (text == "assistant") return Role::Assistant;
    throw CoreError::invalid_input(fmt::format("unknown role: {}", text));
}

Message new_message(std::string conversation_id, Role role, std::string_view content,
                    std::int64_t created_at) {
    Message message;
    // Validation comes first, so refused content throws before an id is generated.
    message.content = validate_message(content);
    message.id = ids::uuid_v4();
    message.conversation_id = std::move(conversation_id);
    message.role = role;
    message.created_at = created_at;
    return message;
}

// Works on its own copy and returns it adjusted. Trimming serves just the emptiness test; the
// prompt is passed on with its whitespace.
InferRequest validate_infer_request(InferRequest request) {
    if (text::trim(request.prompt).empty())
        throw CoreError::invalid_input("prompt must not be empty");
    // The prompt's limit counts the surrounding whitespace too: a plug-in
    // cannot smuggle a longer text past it by padding.
    if (text::char_count(request.prompt) > kMaxPromptChars)
        throw CoreError::invalid_input(
            fmt::format("prompt must be at most {} characters", kMaxPromptChars));
    if (request.system && text::char_count(*request.system) > kMaxSystemChars)
        throw CoreError::invalid_input("system prompt is too long");
    // An absent limit stays absent. A present one ends up between 1 and kMaxInferTokens, so 0
    // becomes 1 rather than an error.
    if (request.max_tokens) {
        if (*request.max_tokens == 0) request.max_tokens = 1;
        if (*request.max_tokens > kMaxInferTokens) request.max_tokens = kMaxInferTokens;
    }
    if (request.temperature) {
        // NaN compares false both ways; it is left for the sampler to refuse.
        if (*request.temperature < 0.0f) request.temperature = 0.0f;
        if (*request.temperature > 2.0f) request.temperature = 2.0f;
    }
    return request;
}

// Each word is copied into its own string, so the result does not depend on the lifetime of the
// input text.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    for (auto word : text::split_words(text)) words.emplace_back(word);
    return words;
}

// Runs of whitespace, line breaks included, collapse to one space, because the words are joined
// again one by one.
std::string title_from_message(std::string_view text) {
    std::string joined;
    for (auto word : text::split_words(text)) {
        if (!joined.empty()) joined += ' ';
        joined.append(word);
    }
    if (text::char_count(joined) > kTitleFromMessageChars) {
        // trim_end removes a space left when the cut falls right after a word. The ellipsis comes
        // on top of the limit, so a title can be one character longer than kTitleFromMessageChars.
        std::string title(text::trim_end(text::take_chars(joined, kTitleFromMessageChars)));
        title += "\u2026";
        return title;
    }
    if (!joined.empty()) return joined;
    return std::string(kDefaultTitle);
}

HistoryFit fit_history(std::vector<Message> messages,
                       const std::optional<std::string>& system_prompt,
                       std::uint32_t context_length, std::uint32_t reserve) {
    // Costs are estimated at one unit per two characters, rounded down.
    const std::uint64_t system_cost = system_prompt ? text::char_count(*system_prompt) / 2 : 0;
    // Each subtraction stops at zero. Plain unsigned arithmetic would wrap to a huge budget when
    // the reserve exceeds the context length.
    std::uint32_t budget = saturating_sub(context_length, reserve);
    budget = saturating_sub(budget, system_cost);
    budget = saturating_sub(budget, kHistorySafetyMargin);

    std::size_t taken = 0;
    std::uint64_t sum = 0;
    // Walks from newest to oldest. With a budget of 100 and messages of 40 characters, each costs
    // 40 / 2 + 4 = 24; four reach 96, and the fifth would reach 120, so it and all older ones are
    // dropped.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const std::uint64_t cost = text::char_count(it->content) / 2 + 4;
        sum += cost;
        // The newest message is kept even when it alone exceeds the budget, so a non-empty history
        // never comes back empty.
        if (sum > budget && taken > 0) break;
        ++taken;
    }

    HistoryFit fit;
    fit.dropped = messages.size() - taken;
    fit.kept.reserve(taken);
    // The last `taken` messages are moved out front to back, which restores chronological order
    // after the backward walk.
    for (auto it = messages.end() - static_cast<std::ptrdiff_t>(taken); it != messages.end(); ++it)
        fit.kept.push_back(std::move(*it));
    return fit;
}

}  // namespace chat
}  // namespace sorvanel::core
