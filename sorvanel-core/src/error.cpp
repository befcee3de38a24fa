/*
 * Builds CoreError values and translates them for callers. An error keeps its bare message beside
 * a display text with a prefix for its kind; to_command_error turns either into a code and a
 * message. Codes come partly from searching the message text, so the wording made by io_error_text
 * matters to error_code. The errno helpers all go through that function and therefore share one
 * format.
 */
#include "sorvanel/core/error.hpp"

#include "sorvanel/core/text.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace sorvanel::core {
namespace {

// On Linux a full disk is ENOSPC (28) or EDQUOT (122). The numbers 39 and 112
// mean "directory not empty" and "host is down" here, so they are not listed.
constexpr std::array<std::string_view, 6> kDiskFullPhrases = {
    "no space left on device",      "os error 28)",
    "disk quota exceeded",          "os error 122)",
    "not enough space on the disk", "database or disk is full",
};

// Phrases must be lower case, because error_code searches a lower-cased message.
constexpr std::array<std::string_view, 3> kLostConnectionPhrases = {
    "cannot reach ", "the connection stalled", "ended unexpectedly"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    for (auto phrase : phrases)
        if (text.find(phrase) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string_view display_prefix(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound:
            return "not found: ";
        case ErrorKind::InvalidInput:
            return "invalid input: ";
        case ErrorKind::PermissionDenied:
            return "permission denied: ";
        case ErrorKind::Unsupported:
            return "unsupported: ";
        case ErrorKind::InsufficientMemory:
            return "not enough memory: ";
        case ErrorKind::Storage:
            return "storage error: ";
        case ErrorKind::Plugin:
            return "plugin error: ";
        case ErrorKind::Runtime:
            return "runtime error: ";
        case ErrorKind::Io:
            return "io error: ";
    }
    return "";
}

CoreError::CoreError(ErrorKind kind, std::string message)
    : m_kind(kind), m_message(std::move(message)) {
    // Reads m_message, since the parameter has already been moved from.
    m_display.reserve(display_prefix(kind).size() + m_message.size());
    m_display.append(display_prefix(kind));
    m_display.append(m_message);
}

// The command code does not appear in the display text; it matters in to_command_error.
CoreError::CoreError(ErrorKind kind, std::string message, std::string command_code)
    : CoreError(kind, std::move(message)) {
    m_command_code = std::move(command_code);
}

// Kind and command code survive, and the display text is rebuilt from the bare message, so the
// prefix appears once: an Io error "x" with context "read" shows "io error: read: x".
CoreError CoreError::with_context(std::string_view context) const {
    std::string message(context);
    message.append(": ");
    message.append(m_message);
    return {m_kind, std::move(message), m_command_code};
}

std::string fmt_error(const CoreError& error) { return error.display(); }

std::string_view error_code(const CoreError& error) {
    const std::string lower = text::to_lower(error.message());
    // Tested before the kind, so a full disk gets the same code whether it surfaced as a storage,
    // runtime or I/O error.
    if (contains_any(lower, kDiskFullPhrases)) return "disk_full";
    switch (error.kind()) {
        case ErrorKind::NotFound:
            return "not_found";
        case ErrorKind::InvalidInput:
            return "invalid_input";
        case ErrorKind::PermissionDenied:
            return "permission_denied";
        case ErrorKind::Unsupported:
            return "unsupported";
        case ErrorKind::InsufficientMemory:
            return "insufficient_memory";
        case ErrorKind::Storage:
            return "storage";
        case ErrorKind::Plugin:
            return "plugin";
        case ErrorKind::Runtime:
            return "runtime";
        case ErrorKind::Io:
            // The connection phrases count for I/O errors alone; the same words in a plugin error
            // still give "plugin".
            return contains_any(lower, kLostConnectionPhrases) ? "network" : "io";
    }
    return "io";
}

CommandError to_command_error(const CoreError& error) {
    // An explicit code wins over the derived one and is paired with the bare message, without the
    // kind's prefix.
    if (!error.command_code().empty()) return CommandError{error.command_code(), error.message()};
    return CommandError{std::string(error_code(error)), error.display()};
}

// The number is appended in a fixed form, such as "(os error 28)". error_code recognises that
// form, so a full disk is detected even when the system's own text is translated. The closing
// bracket in the phrase keeps 28 from matching 280.
std::string io_error_text(int errno_value) {
    // strerror_r (GNU form) may return a static text instead of filling buf.
    char buf[256];
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    std::string out(text);
    out.append(" (os error ");
    out.append(std::to_string(errno_value));
    out.push_back(')');
    return out;
}

CoreError error_from_io(int errno_value) { return CoreError::io(io_error_text(errno_value)); }

CoreError error_from_io(const std::error_code& ec) {
    // The value is an errno just in these two categories. In another category the same number
    // means something else, so the category's own message is used.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return error_from_io(ec.value());
    return CoreError::io(ec.message());
}

CoreError io_error_with_context(std::string_view context, int errno_value) {
    return error_from_io(errno_value).with_context(context);
}

// Produces "cannot start <program>: <system text> (os error N). <hint>", with the hint chosen by
// the error number.
std::string explain_spawn_failure(std::string_view program, int errno_value) {
    std::string_view hint;
    switch (errno_value) {
        // Linux says ENOENT for a missing program or interpreter, ENOTDIR when
        // a folder on the way is missing, ELIBBAD for a damaged loader.
        case ENOENT:
        case ENOTDIR:
        case ELIBBAD:
            hint =
                "The executable or a required dependency is missing. Check installed files and "
                "security software quarantine/history; repair from a checksum-verified trusted "
                "installer, then restart Sorvanel.";
            break;
        case EACCES:
        case EPERM:
            hint =
                "The operating system denied access. Check file permissions and security software "
                "history; do not disable protection or add automatic exclusions.";
            break;
        default:
            hint =
                "Check the runtime dependencies and security software history. Keep the OS error "
                "for diagnostics.";
            break;
    }
    std::string out = "cannot start ";
    out.append(program);
    out.append(": ");
    out.append(io_error_text(errno_value));
    out.append(". ");
    out.append(hint);
    return out;
}

}  // namespace sorvanel::core
