#pragma once

// The `hardware` verb: what the program knows about the machine and what it
// would decide from it, the memory report that explains the budget, the
// three recommendations, the plan of each performance profile and a measured
// benchmark as a JSON record.

#include "cli/context.hpp"

#include "sorvanel/llama/benchmark.hpp"

#include <span>
#include <string>

namespace sorvanel::desktop::cli {

// `words`: the subcommand first (none means the machine block). Throws
// CoreError.
std::string hardware_command(CliContext& context, std::span<const std::string> words);

// The record with two-blank indentation, one key per line. A speed that is
// not a finite number is written as null.
std::string benchmark_json(const llama::runtime::BenchmarkResult& result);

}  // namespace sorvanel::desktop::cli
