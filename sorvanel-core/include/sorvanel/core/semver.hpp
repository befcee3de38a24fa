#pragma once

// Semantic versions (SemVer 2.0.0): parsing, precedence with build metadata
// compared last so that ordering is total, and requirements made of
// comma-separated comparators (caret when no operator is given).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers
    std::vector<std::string> build;  // dot-separated identifiers

    // Throws CoreError(InvalidInput) whose message is the parser's text.
    static Version parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const Version&) const = default;
};

// Total order: precedence first, then build metadata (none lowest).
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }

class VersionReq {
public:
    enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };
    struct Comparator {
        Op op = Op::Caret;
        std::uint64_t major = 0;
        std::optional<std::uint64_t> minor;
        std::optional<std::uint64_t> patch;
        std::vector<std::string> pre;
    };

    // Throws CoreError(InvalidInput) whose message is the parser's text.
    static VersionReq parse(std::string_view text);
    // Every comparator matches; a pre-release version matches only when some
    // comparator names the same major.minor.patch with a pre-release of its own.
    bool matches(const Version& v) const;
    const std::vector<Comparator>& comparators() const { return m_comparators; }

private:
    std::vector<Comparator> m_comparators;
    bool m_lone_wildcard = false;  // "*": every release matches
};

// true/false, or CoreError(InvalidInput) "version requirement: …" / "host api: …".
bool check_host_api(std::string_view host_version, std::string_view requirement);

}  // namespace sorvanel::core
