/*
 * Turns a comma-separated list of log directives, such as "info,net=debug", into a Filter and then
 * answers whether a given level passes for a given target. Filter::parse cuts the text at commas,
 * parse_directive splits each piece into target and level, and add stores the result with at most
 * one directive per target. One malformed piece rejects the whole text. Filter::enabled reads the
 * stored list and lets the longest target that is a prefix of the asked one decide.
 */
#include "sorvanel/core/log_filter.hpp"

#include <cctype>

namespace sorvanel::core::log {
namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// False when `word` is not a level word; otherwise `out` holds the level,
// or nothing for "off".
bool parse_level(std::string_view word, std::optional<Level>& out) {
    // Lower-casing a copy makes the match ignore ASCII case. The cast to unsigned char matters
    // because std::tolower is undefined for negative values.
    std::string w(word);
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "off" and an unknown word both leave `out` empty; only the return value tells them apart.
    out.reset();
    if (w == "off") return true;
    if (w == "trace")
        out = Level::Trace;
    else if (w == "debug")
        out = Level::Debug;
    else if (w == "info")
        out = Level::Info;
    else if (w == "warn")
        out = Level::Warn;
    else if (w == "error")
        out = Level::Error;
    return out.has_value();
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    // The unsigned type lets bytes from 0x80 up pass; as negative chars they would fall under the
    // 0x20 limit and be refused.
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7f || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' ||
            c == '}' || c == '"')
            return false;
    }
    return true;
}

}  // namespace

std::optional<Directive> parse_directive(std::string_view piece) {
    piece = trim_blanks(piece);
    const auto eq = piece.find('=');
    // Without '=' the whole piece must be a level word, so a bare target is refused. The empty
    // target is a prefix of every target, which makes this directive the default.
    if (eq == std::string_view::npos) {
        std::optional<Level> level;
        if (!parse_level(piece, level)) return std::nullopt;
        return Directive{"", level};
    }
    // The first '=' splits the piece. In "a=b=info" the word is "b=info", which is no level, so
    // the piece is refused.
    const std::string_view target = trim_blanks(piece.substr(0, eq));
    const std::string_view word = trim_blanks(piece.substr(eq + 1));
    if (!valid_target(target)) return std::nullopt;
    std::optional<Level> level;
    if (!parse_level(word, level)) return std::nullopt;
    return Directive{std::string(target), level};
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    std::size_t start = 0;
    // Blank pieces are skipped, so "info,,net=debug," yields two directives. At the last piece
    // `comma` becomes text.size(), and `start` then moves past it and ends the loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view piece = text.substr(start, comma - start);
        if (!trim_blanks(piece).empty()) {
            auto directive = parse_directive(piece);
            if (!directive) return std::nullopt;
            filter.add(std::move(*directive));
        }
        start = comma + 1;
    }
    return filter;
}

void Filter::add(Directive directive) {
    // A later directive for the same target replaces the earlier one, so enabled cannot meet two
    // matches of equal length.
    for (Directive& d : m_directives) {
        if (d.target == directive.target) {
            d = std::move(directive);
            return;
        }
    }
    m_directives.push_back(std::move(directive));
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const Directive& d : m_directives) {
        // This is a plain text prefix with no regard to separators: "net" also covers "network".
        if (!target.starts_with(d.target)) continue;
        // With "info,net=off", the target "net.http" matches both directives and takes "off", the
        // longer one.
        if (best == nullptr || d.target.size() > best->target.size()) best = &d;
    }
    // No matching directive and a directive of "off" give the same answer.
    if (best == nullptr || !best->level) return false;
    return level >= *best->level;
}

}  // namespace sorvanel::core::log
