#pragma once

// One call from the interface as a transport delivers it: the command name,
// the argument payload and a one-shot responder. The transport (the window,
// the command line, a test) implements `Responder`; the bridge answers every
// request it accepts exactly once through `Reply`.

#include "sorvanel/core/json.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace sorvanel::desktop::commands {

class Responder {
public:
    virtual ~Responder() = default;
    // Any thread, exactly one of the two, once. `json` is compact JSON text:
    // the result, or the rejection (a `CommandError` object or a plain string).
    virtual void resolve(std::string json) = 0;
    virtual void reject(std::string json) = 0;
};

// Owns a responder and makes sure it is used once. A reply dropped without
// an answer rejects the call, so a caller's promise can never hang.
class Reply {
public:
    Reply() = default;
    explicit Reply(std::unique_ptr<Responder> responder);
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    // A result that cannot be written as JSON (text that is not valid
    // UTF-8) rejects the call with the writer's message as a plain string.
    void resolve(const core::json::Json& value);
    void reject(const core::json::Json& value);

    bool answered() const noexcept { return !m_responder; }

private:
    void abandon() noexcept;

    std::unique_ptr<Responder> m_responder;
};

// A payload of raw bytes instead of a JSON object; no command reads one.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

using Payload = std::variant<core::json::Json, RawBytes>;

struct Request {
    std::string command;
    Payload payload;
    std::string window;  // label of the calling window
    Reply reply;
};

}  // namespace sorvanel::desktop::commands
