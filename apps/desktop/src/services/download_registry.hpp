#pragma once

// The download registry: one entry per running model download (keyed by the
// model id) and one for the running GGUF import ("__import"), each with the
// cancel flag its owner watches. A key has at most one entry, so one job runs
// per model. Downloads also take turns: at most `max_concurrent_downloads`
// transfer at once, the others wait in the order they started.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sorvanel::desktop {

inline constexpr const char* kImportKey = "__import";

// Every method may be called from any thread.
class DownloadRegistry {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;

    // A new flag for `key`, or null when the key is registered already.
    Flag add(const std::string& key);
    void remove(const std::string& key);
    // Sets the key's flag; false when nothing is registered under it.
    bool cancel(const std::string& key);
    bool contains(const std::string& key) const;

    // Runs `body` while no key can be added or removed; `registered` tells
    // whether `key` is registered.
    void with_locked(const std::string& key, const std::function<void(bool registered)>& body);

    // Waits until this download may transfer: every earlier waiter has had
    // its turn and fewer than `limit` downloads transfer. Calls `on_wait`
    // once when it has to wait. False, without a turn, once `cancel` is set.
    bool wait_for_turn(const std::string& key, std::size_t limit, const std::atomic<bool>& cancel,
                       const std::function<void()>& on_wait);
    // Ends a turn that wait_for_turn gave.
    void end_turn();

private:
    mutable std::mutex m_mutex;  // guards the three below
    std::condition_variable m_turns;
    std::map<std::string, Flag, std::less<>> m_entries;
    std::deque<std::string> m_waiting;
    std::size_t m_transferring = 0;
};

}  // namespace sorvanel::desktop
