/*
 * Lets one thread ask another to stop, through a shared atomic flag filed under an id, with a
 * mutex around the map.
 */
#include "sorvanel/llama/cancel_registry.hpp"

namespace sorvanel::llama::runtime {

CancelFlag CancelRegistry::add(const std::string& id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    // Adding an id again replaces its flag; the earlier holder keeps a flag that `cancel` no
    // longer reaches.
    m_flags.insert_or_assign(id, flag);
    return flag;
}

void CancelRegistry::remove(const std::string& id, const CancelFlag& flag) {
    std::lock_guard lock(m_mutex);
    const auto it = m_flags.find(id);
    // Comparing flags keeps an earlier holder from removing the entry of a later one with the same
    // id.
    if (it != m_flags.end() && it->second == flag) m_flags.erase(it);
}

bool CancelRegistry::cancel(const std::string& id) {
    std::lock_guard lock(m_mutex);
    const auto it = m_flags.find(id);
    if (it == m_flags.end()) return false;
    it->second->store(true);
    return true;
}

bool CancelRegistry::contains(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    return m_flags.contains(id);
}

}  // namespace sorvanel::llama::runtime
