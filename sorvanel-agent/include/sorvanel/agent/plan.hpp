#pragma once

// The question planner: fixed rules turn a free-text question into what one
// folder walk looks for. Nothing a model says takes part: the extensions
// come from type words and dotted extensions in the question, the term from
// a quoted phrase, an identifier-like word or the first word that carries
// meaning. Pure functions; the same question always gives the same plan.

#include "sorvanel/agent/search.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::agent::plan {

struct SearchPlan {
    search::SearchQuery query;
    std::string explanation;         // one sentence for the user
    std::string explanation_german;  // the same sentence for a German interface
    // The term came from a quoted phrase or an identifier-like word (not
    // guessed, and not missing).
    bool exact = false;
};

// The question is used as given: neither trimmed nor shortened.
SearchPlan plan_question(std::string_view question);

// The first word of an already lower-cased text that can serve as a guessed
// term: at least 4 bytes, not a stop word and not a type word.
std::optional<std::string> first_keyword(std::string_view lowered);

// The byte position of the first `c` at or after byte `from`.
std::optional<std::size_t> find_char(std::string_view text, char32_t c, std::size_t from = 0);

}  // namespace sorvanel::agent::plan
