#include "services/agent_state.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/storage/grants.hpp"

namespace sorvanel::desktop::agent {

std::vector<core::FolderGrant> reload_grants(const AgentState& agent, storage::Storage& storage) {
    std::lock_guard lock(*agent.reload_lock);
    std::vector<core::FolderGrant> grants = storage::list_agent_grants(storage);
    std::vector<core::FolderGrant> usable;
    for (auto& grant : grants) {
        // A grant stored before such folders were refused, or a folder that
        // has since become a mount of one, is not readable.
        if (grant.available) {
            if (const auto pseudo = sorvanel::agent::jail::pseudo_file_system(grant.path)) {
                core::log::warn(kLogTarget,
                                "a granted folder holds a system file system and is not readable",
                                {{"path", grant.path}, {"type", *pseudo}});
                grant.available = false;
            }
        }
        if (grant.available) usable.push_back(grant);
    }
    // Jail is a shared handle: every copy sees the same list.
    auto jail = agent.jail;
    jail.replace_grants(usable);
    return grants;
}

}  // namespace sorvanel::desktop::agent
