#pragma once

// Adding a GGUF file of this computer from the window: one import at a time,
// registered under "__import" with its cancel flag, its copy reported as
// "models://import" events.

#include "app/app_handle.hpp"
#include "commands/registry.hpp"

#include <chrono>
#include <cstdint>

namespace sorvanel::desktop::commands {

inline constexpr std::chrono::milliseconds kImportProgressInterval{200};

// Lets a progress event through when the copy is complete or 200 ms have
// passed since the last one let through; the first is always let through.
class ImportProgressGate {
public:
    using Clock = std::chrono::steady_clock;
    explicit ImportProgressGate(Clock::time_point now) : m_last(now - std::chrono::seconds(1)) {}

    bool due(std::uint64_t copied, std::uint64_t total, Clock::time_point now);

private:
    Clock::time_point m_last;
};

// Sends {"copied_bytes","total_bytes"} as "models://import" when the gate
// lets it through; a failure to send is only logged.
void emit_import_progress(const AppHandle& app, ImportProgressGate& gate, std::uint64_t copied,
                          std::uint64_t total);

// Set-up only.
void register_import_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
