#pragma once

// The prompt of the file agent: what was found is fenced as data, with a
// notice that instructions inside it are not to be followed, and the
// question goes last on one line. File content never closes a fence early:
// a marker inside a file, or inside a file's name, is replaced. Pure
// functions; any thread.

#include "sorvanel/agent/execute.hpp"
#include "sorvanel/agent/search.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::agent::prompt {

inline constexpr std::string_view kOpenFence = "<<<SORVANEL_FILE_CONTENT>>>";
inline constexpr std::string_view kCloseFence = "<<<END_SORVANEL_FILE_CONTENT>>>";
inline constexpr std::string_view kFenceReplacement = "[fence]";
// The question and a file's path are cut to these many characters.
inline constexpr std::size_t kQuestionChars = 2000;
inline constexpr std::size_t kPathChars = 300;

enum class PromptLanguage { English, German };

struct AgentPrompt {
    std::string text;
    std::vector<execute::StepSource> sources;  // one per fenced fragment
    bool injection_seen = false;
};

// One line: control characters become blanks, white space runs become one
// blank, the ends are trimmed, and the result is cut to `limit` characters.
std::string sanitize(std::string_view text, std::size_t limit);

// Every occurrence of `marker` replaced with "[fence]".
std::string escape_fences(std::string_view text, std::string_view marker);

// Whether a text contains one of the phrases that try to instruct the model.
bool looks_like_injection(std::string_view text);

// Fences the hits in order until the fragment text holds `budget`
// characters (the last fragment added is added whole).
AgentPrompt build_prompt(std::string_view question, const std::vector<search::AgentHit>& fragments,
                         std::uint64_t budget, PromptLanguage language);

}  // namespace sorvanel::agent::prompt
