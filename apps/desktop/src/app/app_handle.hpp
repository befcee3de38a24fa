#pragma once

// The application handle: what a command body, a download thread or an
// answer thread holds to emit events and to reach the application's managed
// state. It is a cheap shared handle; copies see the same state and events.
//
// Managed state is a registry of shared objects keyed by their type, filled
// once by the setup step (`manage`) and read by commands. Keeping it generic
// lets the dispatcher serve any state type without knowing its contents.

#include "app/events.hpp"

#include "sorvanel/core/json.hpp"

#include <memory>
#include <stdexcept>
#include <typeindex>
#include <typeinfo>

namespace sorvanel::desktop::commands {

// A body asked the handle for a state nobody placed there: a fault in the
// program's set-up, not in the user's input.
class StateNotManaged : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<EventSink> sink);

    // Any thread. Places `value` as the managed state of type T; returns
    // false (and keeps the first) when a T is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return manage_erased(typeid(T), std::move(value));
    }

    // Any thread. The managed T, or null.
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(find_erased(typeid(T)));
    }

    // Any thread. The managed T; throws StateNotManaged when there is none.
    template <class T>
    T& state() const {
        auto value = try_state<T>();
        if (!value) {
            throw StateNotManaged("the application state is not managed");
        }
        return *value;
    }

    // Any thread. See EventEmitter::emit.
    void emit(EventName event, const core::json::Json& payload) const noexcept;

private:
    struct Shared;

    bool manage_erased(std::type_index type, std::shared_ptr<void>&& value) const;
    std::shared_ptr<void> find_erased(std::type_index type) const;

    std::shared_ptr<Shared> m_shared;
};

}  // namespace sorvanel::desktop::commands
