#pragma once

// Which log events an output takes. A filter is a list of directives, each a
// target prefix with a level ("sorvanel=info") or a level alone that applies
// to every target ("warn"). For an event the directive with the longest
// target prefix that the event's target starts with decides; a directive
// without a target is the fallback, and with no directive at all nothing
// passes.

#include "sorvanel/core/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core::log {

// What `SORVANEL_LOG` stands for when it is absent or does not parse: the
// program's own modules from INFO up, everything else from WARN up.
inline constexpr std::string_view kDefaultDirectives = "sorvanel=info,warn";

// The target under which the plug-in runtime passes on what guest modules
// log through its own kernel channel. That channel is always switched off:
// a plug-in's words reach the user only through the host function
// `sorvanel_log`, which the plug-in session records itself.
inline constexpr std::string_view kPluginGuestTarget = "sorvanel_plugin_host::guest";

struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // nothing: off
    bool operator==(const Directive&) const = default;
};

// One piece such as "sorvanel_llama=debug", "warn" or "x=off". Level words
// are trace, debug, info, warn, error and off in any letter case. Nothing
// when the piece is not of either form.
std::optional<Directive> parse_directive(std::string_view piece);

class Filter {
public:
    Filter() = default;

    // A comma-separated list; empty pieces are skipped and an empty text is a
    // valid list with no directives. Nothing when any piece is malformed.
    static std::optional<Filter> parse(std::string_view text);

    // Adds a directive, replacing one with the same target.
    void add(Directive directive);

    bool enabled(Level level, std::string_view target) const;
    const std::vector<Directive>& directives() const { return m_directives; }

private:
    std::vector<Directive> m_directives;
};

}  // namespace sorvanel::core::log
