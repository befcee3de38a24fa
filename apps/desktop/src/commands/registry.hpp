#pragma once

// Command bodies and how they are registered. Each subsystem adds the bodies
// of its commands in its own file, next to its code, by calling `add` with a
// name from the command table; a name without a body is answered as unknown.
//
// A body receives a `Call`. It takes its state first, then reads every
// argument, and only then changes anything: a refused argument ends the call
// before the body has done any work. It returns the result as JSON (null
// when it has nothing to report) or throws `core::CoreError`, answered as its
// CommandError record (with the error's own code, "voice.silence", where it
// carries one). Anything else escaping a body is an abnormal end, answered
// as a Runtime error: "a background task ended unexpectedly: …" for a
// background body, "a command ended unexpectedly: …" for an immediate one.

#include "app/app_handle.hpp"
#include "commands/args.hpp"
#include "commands/table.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/json.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace sorvanel::desktop::commands {

class Call {
public:
    Call(std::string_view command, CommandMode mode, const AppHandle& app, const Payload& payload);

    std::string_view command() const { return m_command; }
    // The application handle, for events and for handing to threads.
    const AppHandle& app() const { return m_app; }
    const Arguments& args() const { return m_args; }

    // The managed state of type T. An immediate command without it is
    // refused with the "state not managed …" text; a background body
    // reaches it through the handle, and its absence ends the body
    // abnormally.
    template <class T>
    T& state() const;

private:
    std::string_view m_command;
    CommandMode m_mode;
    const AppHandle& m_app;
    Arguments m_args;
};

// The managed state an immediate command takes as its first argument, or
// the refusal "state not managed for field `state` on command …".
template <class T>
T& state_argument(std::string_view command, const AppHandle& app) {
    auto value = app.try_state<T>();
    if (!value) {
        throw ArgumentRefusal(state_not_managed_text(command));
    }
    return *value;
}

template <class T>
T& Call::state() const {
    if (m_mode == CommandMode::Background) {
        return m_app.state<T>();
    }
    return state_argument<T>(m_command, m_app);
}

using CommandBody = std::function<core::json::Json(Call&)>;

class CommandRegistry {
public:
    // Set-up only, before the bridge takes the registry. `name` must be in
    // the command table and have no body yet: anything else is a fault in
    // the program and throws std::logic_error.
    void add(std::string_view name, CommandBody body);

    struct Entry {
        CommandMode mode;
        CommandBody body;
    };
    // The entry of a registered command, or null.
    const Entry* find(std::string_view name) const;
    std::size_t size() const { return m_entries.size(); }

private:
    std::map<std::string, Entry, std::less<>> m_entries;
};

// The JSON form of a failed command: {"code", "message"}, in this order.
core::json::Json serialize_command_error(core::CommandError error);

}  // namespace sorvanel::desktop::commands
