/*
 * Runs a program once with a single argument, capturing its output under a time limit and the
 * fixed kProbeOutputLimit, and turns limits and paths into text for messages.
 */
#include "sorvanel/llama/probe_run.hpp"

#include "sorvanel/core/text.hpp"

namespace sorvanel::llama {

platform::CapturedOutput run_probe(const std::string& program, std::string_view argument,
                                   std::chrono::milliseconds time_limit) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = {std::string(argument)};
    platform::CaptureLimits limits;
    limits.time_limit = time_limit;
    limits.keep_bytes = kProbeOutputLimit;
    return platform::run_captured(std::move(options), limits);
}

// Whole seconds read as seconds, the rest as milliseconds: 2000 gives "2 s", 1500 gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

std::string path_display(std::string_view path) { return core::text::from_utf8_lossy(path); }

}  // namespace sorvanel::llama
