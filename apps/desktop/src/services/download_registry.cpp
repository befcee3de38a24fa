/*
 * Keeps cancel flags by key and a first-come queue for transfer turns, all under one mutex. The
 * two parts are independent: wait_for_turn never looks at m_entries, so removing a key neither
 * ends its wait nor gives back its turn.
 */
#include "services/download_registry.hpp"

#include <algorithm>
#include <chrono>

namespace sorvanel::desktop {

DownloadRegistry::Flag DownloadRegistry::add(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // emplace leaves an existing entry untouched, so a second add cannot replace the flag a
    // running job watches.
    if (!m_entries.emplace(key, flag).second) return nullptr;
    return flag;
}

void DownloadRegistry::remove(const std::string& key) {
    std::lock_guard lock(m_mutex);
    m_entries.erase(key);
}

bool DownloadRegistry::cancel(const std::string& key) {
    Flag flag;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end()) return false;
        // The shared copy keeps the flag alive if remove erases the entry once the lock is
        // released.
        flag = it->second;
    }
    *flag = true;
    // A job waiting for its turn looks at its flag at once.
    m_turns.notify_all();
    return true;
}

bool DownloadRegistry::contains(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return m_entries.contains(key);
}

void DownloadRegistry::with_locked(const std::string& key,
                                   const std::function<void(bool registered)>& body) {
    std::lock_guard lock(m_mutex);
    // The mutex is not recursive: a body that calls back into this registry would deadlock.
    body(m_entries.contains(key));
}

bool DownloadRegistry::wait_for_turn(const std::string& key, std::size_t limit,
                                     const std::atomic<bool>& cancel,
                                     const std::function<void()>& on_wait) {
    std::unique_lock lock(m_mutex);
    m_waiting.push_back(key);
    auto my_turn = [&] { return m_waiting.front() == key && m_transferring < limit; };
    if (!my_turn()) {
        // Unlocked so that on_wait may use the registry and does not hold up other jobs.
        lock.unlock();
        on_wait();
        lock.lock();
    }
    while (!my_turn()) {
        if (cancel) {
            m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), key));
            // If this key stood at the front, the next waiter may now go.
            m_turns.notify_all();
            return false;
        }
        // The flag is set without this lock; the wait is bounded so a set
        // that slips past the notification is still seen.
        m_turns.wait_for(lock, std::chrono::milliseconds(250));
    }
    m_waiting.pop_front();
    ++m_transferring;
    // Several slots may be free, and the new front must check for itself.
    m_turns.notify_all();
    return true;
}

void DownloadRegistry::end_turn() {
    {
        std::lock_guard lock(m_mutex);
        // Call once per true result of wait_for_turn; the count is unsigned and would wrap below
        // zero. With limit 2 and two transfers, this drops it to 1 and the front waiter raises it
        // to 2 again.
        --m_transferring;
    }
    m_turns.notify_all();
}

}  // namespace sorvanel::desktop
