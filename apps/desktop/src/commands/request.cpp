#include "commands/request.hpp"

#include "commands/bridge.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"

namespace sorvanel::desktop::commands {

namespace {

using core::json::Json;

// Rejections carry texts built from outside input (paths, names); a byte
// that is not UTF-8 is replaced rather than losing the answer.
std::string write_lenient(const Json& value) { return core::json::dump_compact(value); }

}  // namespace

Reply::Reply(std::unique_ptr<Responder> responder) : m_responder(std::move(responder)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        abandon();
        m_responder = std::move(other.m_responder);
    }
    return *this;
}

Reply::~Reply() { abandon(); }

void Reply::resolve(const Json& value) {
    if (!m_responder) {
        return;
    }
    // Strict here: a result with a path that is not valid UTF-8 must not
    // reach the interface altered.
    std::string text;
    try {
        text = value.dump();
    } catch (const nlohmann::json::exception& error) {
        reject(Json(error.what()));
        return;
    }
    auto responder = std::move(m_responder);
    responder->resolve(std::move(text));
}

void Reply::reject(const Json& value) {
    if (!m_responder) {
        return;
    }
    auto responder = std::move(m_responder);
    responder->reject(write_lenient(value));
}

void Reply::abandon() noexcept {
    if (!m_responder) {
        return;
    }
    auto responder = std::move(m_responder);
    try {
        core::log::error("sorvanel_desktop::commands", "command dropped without an answer");
        auto error = core::CoreError::runtime("the command ended without an answer");
        responder->reject(write_lenient(serialize_command_error(core::to_command_error(error))));
    } catch (const std::exception& failure) {
        // Nothing more can be done for this caller; the transport failed.
        core::log::error("sorvanel_desktop::commands", "answer not sent",
                         {{"error", failure.what()}});
    }
}

}  // namespace sorvanel::desktop::commands
