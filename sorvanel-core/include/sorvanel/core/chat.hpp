#pragma once

// Conversations, messages and the rules every part of the chat obeys: the
// text limits of titles and messages, the three roles, the constructor of a
// new message, the check of a plug-in inference request, the title a
// conversation takes from its first message, and which part of a history
// fits into a model's context. Every limit counts Unicode scalar values of
// the trimmed text (see core/text.hpp), never bytes. Failures are CoreError
// of kind InvalidInput.

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core {

// The author of a message. Its only text forms are "system", "user" and
// "assistant", in the database and in every JSON record.
enum class Role { System, User, Assistant };

std::string_view role_word(Role role);

// How an answer ended. Its only text forms are "end_of_turn", "max_tokens",
// "cancelled" and "stop_sequence".
enum class StopReason { EndOfTurn, MaxTokens, Cancelled, StopSequence };

std::string_view stop_reason_word(StopReason reason);

struct Conversation {
    std::string id;     // random UUID v4, lower-case hyphenated
    std::string title;  // trimmed, 1 to 200 characters
    std::optional<std::string> model_id;
    std::int64_t created_at = 0;  // Unix seconds
    std::int64_t updated_at = 0;  // Unix seconds of the last change

    bool operator==(const Conversation&) const = default;
};

struct Message {
    std::string id;  // random UUID v4, lower-case hyphenated
    std::string conversation_id;
    Role role = Role::User;
    std::string content;                    // trimmed, 1 to 32000 characters
    std::int64_t created_at = 0;            // Unix seconds
    std::optional<std::string> error_code;  // always absent in this system

    bool operator==(const Message&) const = default;
};

// {"id", "title", "model_id" (string or null), "created_at", "updated_at"}
json::Json to_json(const Conversation& conversation);
// {"id", "conversation_id", "role", "content", "created_at", "error_code" (string or null)}
json::Json to_json(const Message& message);

// Any error with a display text becomes InvalidInput with that text; for
// parse and format failures that reach the user.
CoreError invalid_input_from(const std::exception& error);

namespace chat {

inline constexpr std::size_t kMaxTitleChars = 200;
inline constexpr std::size_t kMaxMessageChars = 32000;
inline constexpr std::size_t kMaxPromptChars = 24000;
inline constexpr std::size_t kMaxSystemChars = 24000;
inline constexpr std::uint32_t kMaxInferTokens = 4096;
inline constexpr std::size_t kTitleFromMessageChars = 48;
inline constexpr std::uint32_t kHistorySafetyMargin = 64;
inline constexpr std::string_view kDefaultTitle = "New chat";

// The first `n` characters (all of the text when it is shorter); never cuts
// inside a character.
std::string take_chars(std::string_view text, std::size_t n);

// The trimmed title, or InvalidInput "title must not be empty" /
// "title must be at most 200 characters".
std::string validate_title(std::string_view title);

// The trimmed content, or InvalidInput "message must not be empty" /
// "message must be at most 32000 characters".
std::string validate_message(std::string_view content);

// Exactly "system", "user" or "assistant"; anything else (other letter case,
// surrounding blanks) is InvalidInput "unknown role: <text>".
Role parse_role(std::string_view text);

// A new message with a fresh UUID v4, the validated (trimmed) content, no
// error code. Throws the validation error and builds nothing on bad content.
Message new_message(std::string conversation_id, Role role, std::string_view content,
                    std::int64_t created_at);

// What a plug-in asks the model.
struct InferRequest {
    std::string prompt;
    std::optional<std::string> system;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;

    bool operator==(const InferRequest&) const = default;
};

// What a plug-in gets back: the whole answer at once. `mock` marks an answer
// that did not come from a model.
struct InferAnswer {
    std::string text;
    StopReason stop_reason = StopReason::EndOfTurn;
    bool mock = false;

    bool operator==(const InferAnswer&) const = default;
};

// Checks and clamps in this order, first failure wins: prompt blank after
// trimming ("prompt must not be empty"); prompt longer than 24000 characters
// counted untrimmed ("prompt must be at most 24000 characters"); system text
// longer than 24000 characters ("system prompt is too long"); max_tokens into
// 1..4096 and temperature into 0..2 when given. Texts come back untrimmed.
InferRequest validate_infer_request(InferRequest request);

// Maximal runs of non-White_Space characters, in order.
std::vector<std::string> split_words(std::string_view text);

// The words joined by single blanks; when longer than 48 characters, the
// first 48 with trailing white space removed and "…" added; "New chat" when
// the text has no words. At most 49 characters, never empty.
std::string title_from_message(std::string_view text);

struct HistoryFit {
    std::vector<Message> kept;  // oldest first
    std::uint64_t dropped = 0;  // older messages left out
};

// Token costs estimated from characters: a message costs chars/2 + 4, the
// system prompt chars/2. Budget = context - reserve - system - 64, each step
// stopping at 0. Walks from the newest message back, taking messages while the
// running sum stays within the budget; the newest is always taken, and the
// walk stops at the first message that does not fit.
HistoryFit fit_history(std::vector<Message> messages,
                       const std::optional<std::string>& system_prompt,
                       std::uint32_t context_length, std::uint32_t reserve);

}  // namespace chat
}  // namespace sorvanel::core
