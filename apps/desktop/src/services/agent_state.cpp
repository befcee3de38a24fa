#include "services/agent_state.hpp"

#include "sorvanel/storage/grants.hpp"

namespace sorvanel::desktop::agent {

std::vector<core::FolderGrant> reload_grants(const AgentState& agent, storage::Storage& storage) {
    std::lock_guard lock(*agent.reload_lock);
    std::vector<core::FolderGrant> grants = storage::list_agent_grants(storage);
    std::vector<core::FolderGrant> usable;
    for (const auto& grant : grants) {
        if (grant.available) usable.push_back(grant);
    }
    // Jail is a shared handle: every copy sees the same list.
    auto jail = agent.jail;
    jail.replace_grants(usable);
    return grants;
}

}  // namespace sorvanel::desktop::agent
