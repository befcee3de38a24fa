#pragma once

// One run of the server executable for what it says about itself
// ("--version", "--help", "--list-devices"): no shell, standard input from
// /dev/null, both outputs read together and each kept up to 1 MiB, and the
// run killed when it has not ended after 30 seconds.

#include "sorvanel/platform/process.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sorvanel::llama {

inline constexpr std::chrono::seconds kProbeTimeLimit{30};
inline constexpr std::size_t kProbeOutputLimit = 1024 * 1024;

// Throws platform::SpawnError when the program cannot be started. A run cut
// off by the time limit comes back with `end` TimedOut.
platform::CapturedOutput run_probe(const std::string& program, std::string_view argument,
                                   std::chrono::milliseconds time_limit = kProbeTimeLimit);

// "30 s", or "250 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit);

// A path as text for messages and logs: invalid UTF-8 becomes U+FFFD.
std::string path_display(std::string_view path);

}  // namespace sorvanel::llama
