/*
 * Keeps one type-keyed registry and one event emitter behind a shared pointer, so copied handles
 * work on the same data; registry writes lock exclusively, lookups share the lock, and emitting
 * bypasses it.
 */
#include "app/app_handle.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace sorvanel::desktop::commands {

struct AppHandle::Shared {
    explicit Shared(std::shared_ptr<EventSink> sink) : emitter(std::move(sink)) {}

    EventEmitter emitter;
    mutable std::shared_mutex states_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;  // guarded by states_mutex
};

AppHandle::AppHandle(std::shared_ptr<EventSink> sink)
    : m_shared(std::make_shared<Shared>(std::move(sink))) {}

void AppHandle::emit(EventName event, const core::json::Json& payload) const noexcept {
    m_shared->emitter.emit(event, payload);
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void>&& value) const {
    std::unique_lock lock(m_shared->states_mutex);
    // A second value for the same type leaves the stored one untouched and yields false, so
    // pointers already handed out still match the registry.
    return m_shared->states.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::find_erased(std::type_index type) const {
    std::shared_lock lock(m_shared->states_mutex);
    auto found = m_shared->states.find(type);
    return found == m_shared->states.end() ? nullptr : found->second;
}

}  // namespace sorvanel::desktop::commands
