#pragma once

// The one error every library operation reports, and the record a failed
// command answers with. The kinds are fixed; each has a display prefix and a
// machine-readable code, and a few phrases in the message override the code
// (a full disk, a lost connection) so the interface can react to them. A
// subsystem whose failures the interface tells apart more finely than the
// kinds do ("voice.silence", "agent.traversal") gives its error a command
// code of its own; the console and the logs still see the kind.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

namespace sorvanel::core {

enum class ErrorKind {
    NotFound,
    InvalidInput,
    PermissionDenied,
    Unsupported,
    InsufficientMemory,
    Storage,
    Plugin,
    Runtime,
    Io,
};

// "not found: ", "invalid input: ", ... — each ends with a colon and a blank.
std::string_view display_prefix(ErrorKind kind);

class CoreError : public std::exception {
public:
    CoreError(ErrorKind kind, std::string message);
    // An error the interface receives as {command_code, message}: the code
    // is its own and the text the message alone, without the kind's prefix.
    CoreError(ErrorKind kind, std::string message, std::string command_code);

    static CoreError not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
    static CoreError invalid_input(std::string m) {
        return {ErrorKind::InvalidInput, std::move(m)};
    }
    static CoreError permission_denied(std::string m) {
        return {ErrorKind::PermissionDenied, std::move(m)};
    }
    static CoreError unsupported(std::string m) { return {ErrorKind::Unsupported, std::move(m)}; }
    static CoreError insufficient_memory(std::string m) {
        return {ErrorKind::InsufficientMemory, std::move(m)};
    }
    static CoreError storage(std::string m) { return {ErrorKind::Storage, std::move(m)}; }
    static CoreError plugin(std::string m) { return {ErrorKind::Plugin, std::move(m)}; }
    static CoreError runtime(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
    static CoreError io(std::string m) { return {ErrorKind::Io, std::move(m)}; }

    ErrorKind kind() const noexcept { return m_kind; }
    // The message without the kind's prefix.
    const std::string& message() const noexcept { return m_message; }
    // Prefix and message: what the user sees.
    std::string display() const { return m_display; }
    const char* what() const noexcept override { return m_display.c_str(); }
    // The code of its own the interface receives, or empty for the kind's.
    const std::string& command_code() const noexcept { return m_command_code; }

    // Same kind and command code, message "context: <this message>".
    CoreError with_context(std::string_view context) const;

private:
    ErrorKind m_kind;
    std::string m_message;
    std::string m_display;
    std::string m_command_code;
};

// `core::fmt_error`: the display text.
std::string fmt_error(const CoreError& error);

struct CommandError {
    std::string code;
    std::string message;
    bool operator==(const CommandError&) const = default;
};

// "disk_full", "network", or the kind's own code: what the console and the
// logs show, whatever command code the error carries.
std::string_view error_code(const CoreError& error);
// The record the interface receives: the error's own command code with its
// message, or else `error_code` with the display text.
CommandError to_command_error(const CoreError& error);

// The display text of an operating-system error: "<strerror> (os error N)".
std::string io_error_text(int errno_value);
// An I/O error from an errno value, as kind Io with its own text.
CoreError error_from_io(int errno_value);
CoreError error_from_io(const std::error_code& ec);
// "context: <os text>" as an Io error, for the common wrap of a failed call.
CoreError io_error_with_context(std::string_view context, int errno_value);

// "cannot start <program>: <os text>. <hint>" with a hint chosen by the kind
// of failure (missing file, access denied, anything else).
std::string explain_spawn_failure(std::string_view program, int errno_value);

}  // namespace sorvanel::core
