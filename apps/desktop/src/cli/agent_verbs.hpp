#pragma once

// The `agent` verb: the read-only file agent without the window. It manages
// the folder grants, runs single agent steps, searches the granted folders and
// answers a question about them, with the model's explanation when this run
// loaded one. Every run builds its jail afresh from the stored grants.

#include "cli/context.hpp"

#include "sorvanel/agent/execute.hpp"
#include "sorvanel/agent/jail.hpp"
#include "sorvanel/agent/search.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvanel::desktop::cli {

// The one set of limits of every `agent` subcommand.
inline constexpr sorvanel::agent::search::SearchLimits kAgentLimits{
    .max_depth = 24,
    .max_entries = 40'000,
    .max_file_bytes = 8'388'608,
    .max_total_bytes = 268'435'456,
    .max_results = 200,
    .time_budget_ms = 30'000,
    .context_chars = 24'000,
    .per_file_count = 8,
    .include_noisy = false,
};

// `words`: the subcommand first. Throws CoreError.
std::string agent_command(CliContext& context, std::span<const std::string> words);

// The step's text, its sources and a note when a secret was masked. A
// refused path throws: NotFound when it could not be inspected, else
// Unsupported, each with the refusal's sentence.
std::string run_agent_step(const sorvanel::agent::execute::AgentStep& step,
                           const sorvanel::agent::jail::Jail& jail,
                           const sorvanel::agent::search::SearchLimits& limits);

// An optional "+" and decimal digits that fit 64 bits; anything else is none.
std::optional<std::uint64_t> parse_line_number(const std::optional<std::string>& word);

// "txt, .MD,,x" -> {"txt", "md", "x"}; none for no word.
std::vector<std::string> extension_list(const std::optional<std::string>& word);

}  // namespace sorvanel::desktop::cli
