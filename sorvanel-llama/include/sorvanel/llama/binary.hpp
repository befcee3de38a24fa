#pragma once

// Finding the inference server executable and checking that it runs.
//
// An absolute path in SORVANEL_LLAMA_SERVER names the server; otherwise the
// places beside our own executable are tried in a fixed order. The first
// executable file found decides: its "--version" run must succeed and print
// a recognisable version line, and no later place is tried when it fails, so
// a broken server is reported instead of silently replaced by another one.
// Nothing is kept between calls: every call reads the environment and the
// file system afresh, and calls may run on several threads at once.

#include "sorvanel/core/companion.hpp"
#include "sorvanel/llama/probe_run.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::llama::binary {

inline constexpr std::string_view kLogTarget = "sorvanel_llama::binary";

struct BackendInfo {
    std::string path;     // as found: the override's value or a joined candidate, not canonicalised
    std::string version;  // the label, "llama.cpp b5432"
    bool operator==(const BackendInfo&) const = default;
};

// Discovery with this process's environment and executable. Throws CoreError:
// NotFound (nothing executable, with every place looked in), or whatever
// check_backend_version throws for the first executable file.
BackendInfo find_backend();

// Discovery from given inputs: the override as core::env_path_override read
// it, and the path of the executable the candidates are placed around.
BackendInfo find_backend(const core::EnvOverride& override_value,
                         const std::optional<std::string>& executable_path);

// Runs `path --version` (see run_probe). Throws CoreError: Io when it cannot
// be started, Runtime when it fails or does not end in time (a server that
// hangs must not freeze the start-up), Unsupported when it prints no usable
// "version:" line.
BackendInfo check_backend_version(const std::string& path,
                                  std::chrono::milliseconds time_limit = kProbeTimeLimit);

// The version label of a program's output, read from its first line that
// begins with "version:": "llama.cpp b<N>" when the value holds "build <N>",
// else "llama.cpp <first word>".
std::optional<std::string> parse_version(std::string_view output);

}  // namespace sorvanel::llama::binary
