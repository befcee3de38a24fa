#pragma once

// Read-only views of what the running inference server costs and how it was
// started: its resident memory, a record for the diagnostics panel and a copy
// of the plan it runs with. None of them fails; each holds the runtime's
// state lock only while it copies what it needs.

#include "sorvanel/core/json.hpp"
#include "sorvanel/llama/plan.hpp"
#include "sorvanel/llama/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::llama::runtime {

struct RuntimeDiagnostics {
    std::optional<std::string> backend_version;
    std::optional<std::string> backend_path;
    // The rest is known only while a server runs.
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint32_t> context_length;
    std::optional<std::uint32_t> gpu_layers;
    std::optional<std::uint32_t> threads;
    std::optional<std::uint64_t> kv_cache_bytes;
    std::vector<std::string> plan_notes;
    std::vector<std::string> log_tail;  // the server's output ring, oldest first

    bool operator==(const RuntimeDiagnostics&) const = default;
};

// The eleven keys in declared order, absent figures as null.
core::json::Json to_json(const RuntimeDiagnostics& diagnostics);

// The running server's resident memory; none when nothing runs or the
// process cannot be read. any thread
std::optional<std::uint64_t> backend_resident_bytes(Runtime& runtime);

// A fresh record; the output ring is read while the state lock is held, so
// the lines belong to the server the other figures describe. any thread
RuntimeDiagnostics diagnostics(Runtime& runtime);

// The plan the running server was started with, notes and skipped options
// included; none unless a server runs. any thread
std::optional<LoadPlan> loaded_config(Runtime& runtime);

}  // namespace sorvanel::llama::runtime
