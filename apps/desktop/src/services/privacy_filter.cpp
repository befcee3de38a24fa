/*
 * Cleans text for logs and display by dropping quoted content and shortening the home folder to ~.
 * The home folder is read from the environment on each call, so no state is kept. Log text is made
 * valid UTF-8 first and cut to length last, so the byte scan and the character count both see
 * whole sequences.
 */
#include "services/privacy_filter.hpp"

#include "sorvanel/core/text.hpp"

#include <cstdlib>
#include <optional>

namespace sorvanel::desktop::support {
namespace {

namespace text = core::text;

constexpr std::size_t kLogSafeLimit = 400;
constexpr std::string_view kEllipsis = "\u2026";

std::optional<std::string> home_folder() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && text::is_valid_utf8(value)) return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::string hide_home(std::string_view input) {
    const auto home = home_folder();
    // An empty home would match everywhere without moving the search forward, and "/" would match
    // every separator.
    if (!home || home->size() < 2) return std::string(input);
    std::string out;
    std::size_t from = 0;
    for (auto at = input.find(*home); at != std::string_view::npos; at = input.find(*home, from)) {
        out.append(input.substr(from, at - from)).append("~");
        from = at + home->size();
    }
    out.append(input.substr(from));
    return out;
}

std::string display_path(std::string_view path) {
    const auto home = home_folder();
    // A one-byte home ("/") would turn every absolute path into "~...".
    if (!home || home->size() < 2 || !path.starts_with(*home)) return std::string(path);
    std::string out = "~";
    out.append(path.substr(home->size()));
    return out;
}

std::string log_safe_text(std::string_view input) {
    const std::string valid = text::from_utf8_lossy(input);
    std::string out;
    out.reserve(valid.size());
    bool quoted = false;
    for (char c : valid) {
        // Quotes, tabs and line breaks are single bytes that never occur
        // inside a multi-byte sequence, so a byte walk sees every one of them.
        if (quoted) {
            if (c == '"') {
                out.append("\"").append(kEllipsis).append("\"");
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // The home folder is replaced before the length cut, since a cut through its name would leave
    // a part that no longer matches.
    std::string shown = hide_home(text::trim(out));
    // Exactly 400 characters stay whole; a longer text ends up with 401, the mark included.
    if (text::char_count(shown) > kLogSafeLimit) {
        shown = std::string(text::take_chars(shown, kLogSafeLimit));
        shown.append(kEllipsis);
    }
    return shown;
}

}  // namespace sorvanel::desktop::support
