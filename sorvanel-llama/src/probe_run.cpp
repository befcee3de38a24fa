#include "sorvanel/llama/probe_run.hpp"

#include "sorvanel/core/text.hpp"

namespace sorvanel::llama {

platform::CapturedOutput run_probe(const std::string& program, std::string_view argument) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = {std::string(argument)};
    platform::CaptureLimits limits;
    limits.time_limit = kProbeTimeLimit;
    limits.keep_bytes = kProbeOutputLimit;
    return platform::run_captured(std::move(options), limits);
}

std::string path_display(std::string_view path) { return core::text::from_utf8_lossy(path); }

}  // namespace sorvanel::llama
