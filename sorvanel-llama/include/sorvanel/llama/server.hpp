#pragma once

// The handle of one started inference server: its child process, where it
// listens and the plan it was started with. Releasing the handle stops a
// server that still runs and removes its ownership record, so no path that
// drops a server can leave it running or leave a stale record behind.

#include <cstdint>
#include <optional>
#include <string>

#include "sorvanel/llama/plan.hpp"
#include "sorvanel/platform/process.hpp"

namespace sorvanel::llama::server {

inline constexpr std::string_view kLogTarget = "sorvanel_llama::server";

// FIXME: the server start still has to add the API key, the output ring and
// the timings once it is built; this holds what the runtime's status needs.
class RunningBackend {
public:
    RunningBackend(platform::Child child, std::uint16_t port, runtime::LoadPlan plan);
    ~RunningBackend();
    RunningBackend(const RunningBackend&) = delete;
    RunningBackend& operator=(const RunningBackend&) = delete;

    std::uint32_t pid() const { return m_pid; }
    std::uint16_t port() const { return m_port; }
    const runtime::LoadPlan& plan() const { return m_plan; }

    // The exit code once the process has ended, without waiting; a process
    // ended by a signal reads as 128 + the signal, as a shell shows it.
    // Throws CoreError when the system cannot say. any thread
    std::optional<int> exit_code();

private:
    platform::Child m_child;
    std::uint32_t m_pid;
    std::uint16_t m_port;
    runtime::LoadPlan m_plan;
};

}  // namespace sorvanel::llama::server
