/*
 * Binds command names to the functions that carry them out and shapes their errors for the window.
 * Registration accepts a name only if find_command knows it, and stores the mode found there
 * beside the body, so a caller of find gets both together.
 */
#include "commands/registry.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace sorvanel::desktop::commands {

Call::Call(std::string_view command, CommandMode mode, const AppHandle& app, const Payload& payload)
    : m_command(command), m_mode(mode), m_app(app), m_args(command, payload) {}

void CommandRegistry::add(std::string_view name, CommandBody body) {
    auto mode = find_command(name);
    if (!mode) {
        throw std::logic_error(fmt::format("`{}` is not a command", name));
    }
    // An empty std::function-like body is refused at registration, where the name is known,
    // instead of failing at the first call.
    if (!body) {
        throw std::logic_error(fmt::format("empty body for command `{}`", name));
    }
    // try_emplace keeps an existing entry, so a second registration throws and the first body
    // stays in force.
    if (!m_entries.try_emplace(std::string(name), Entry{*mode, std::move(body)}).second) {
        throw std::logic_error(fmt::format("command `{}` has a body already", name));
    }
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    auto found = m_entries.find(name);
    // Null means that no body was registered under the name; the caller must test for it.
    return found == m_entries.end() ? nullptr : &found->second;
}

core::json::Json serialize_command_error(core::CommandError error) {
    core::json::Json object = core::json::Json::object();
    object["code"] = std::move(error.code);
    object["message"] = std::move(error.message);
    return object;
}

}  // namespace sorvanel::desktop::commands
