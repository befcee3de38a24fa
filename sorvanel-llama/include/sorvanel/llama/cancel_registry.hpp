#pragma once

// The generations that can be cancelled, by request id. A generation
// registers a fresh flag before it waits for its turn, so a cancel reaches it
// while it queues as well as while it streams; the stream reads the flag.

#include "sorvanel/llama/chat_client.hpp"

#include <map>
#include <mutex>
#include <string>

namespace sorvanel::llama::runtime {

using client::CancelFlag;

// Every method may be called from any thread; none waits for anything but
// the registry's own short lock.
class CancelRegistry {
public:
    // A new, lowered flag under `id`. An entry already there is replaced:
    // its flag is let go, not raised.
    CancelFlag add(const std::string& id);

    // Removes the entry of `id` only while it still holds `flag`. Two
    // generations that share an id must not remove each other's entry, or the
    // later one could no longer be cancelled.
    void remove(const std::string& id, const CancelFlag& flag);

    // Raises the flag registered under `id`; false when there is none.
    bool cancel(const std::string& id);

    bool contains(const std::string& id) const;

private:
    mutable std::mutex m_mutex;  // guards m_flags
    std::map<std::string, CancelFlag, std::less<>> m_flags;
};

}  // namespace sorvanel::llama::runtime
