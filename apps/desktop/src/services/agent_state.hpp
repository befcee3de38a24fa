#pragma once

// The file agent's part of the application state, and the one way the
// grants in force are brought in line with the stored ones.

#include "sorvanel/agent/jail.hpp"
#include "sorvanel/core/folder_grant.hpp"
#include "sorvanel/storage/storage.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvanel::desktop::agent {

inline constexpr const char* kLogTarget = "sorvanel_desktop::agent";

struct AgentState {
    sorvanel::agent::jail::Jail jail;
    // Raised to ask a running question to stop.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Set while a question runs.
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    // Held from reading the stored grants to putting them in force, so that
    // two reloads on different threads cannot leave the older list in force.
    std::shared_ptr<std::mutex> reload_lock = std::make_shared<std::mutex>();
};

// Any thread. Reads every stored grant and puts those both enabled and
// available in force; answers the full list. On a storage failure (thrown
// as CoreError) the grants in force stay as they were.
std::vector<core::FolderGrant> reload_grants(const AgentState& agent, storage::Storage& storage);

}  // namespace sorvanel::desktop::agent
