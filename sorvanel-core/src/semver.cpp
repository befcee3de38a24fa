/*
 * Parses semantic versions and version requirements, orders versions and decides whether a version
 * meets a requirement. The parsing helpers share one string_view by reference: each takes its part
 * off the front and leaves the rest for the next, so their order follows the grammar. A
 * requirement becomes a list of comparators, and matches_one turns each into version bounds
 * checked through precedence, which ignores build metadata. VersionReq::matches adds a separate
 * rule for pre-releases. Failures travel as ParseError inside and leave the public parse functions
 * as CoreError.
 */
#include "sorvanel/core/semver.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

namespace sorvanel::core {
namespace {

// Carries a message from a helper up to Version::parse or VersionReq::parse, which catch it and
// rethrow it as invalid input. A new entry point into the helpers needs the same catch.
class ParseError {
public:
    explicit ParseError(std::string m) : message(std::move(m)) {}
    std::string message;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    // The empty string does not count as a number.
    return !s.empty();
}

// Takes the digits off the front of `s` and leaves the first other character for the caller. `s`
// moves only on success, and `what` serves the error messages.
std::uint64_t parse_number(std::string_view& s, std::string_view what) {
    if (s.empty()) throw ParseError(fmt::format("unexpected end of input while parsing {}", what));
    if (!is_digit(s.front()))
        throw ParseError(
            fmt::format("unexpected character '{}' while parsing {}", s.front(), what));
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    // "0" is accepted, "01" is not.
    if (n > 1 && s.front() == '0')
        throw ParseError(fmt::format("invalid leading zero in {}", what));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
        // Tests before multiplying, so `v` cannot wrap. With v = 1844674407370955161, a next digit
        // of 5 gives exactly UINT64_MAX and passes; for 6 the limit drops to 1844674407370955160
        // and the number is refused.
        if (v > (UINT64_MAX - d) / 10)
            throw ParseError(fmt::format("value of {} exceeds u64::MAX", what));
        v = v * 10 + d;
    }
    s.remove_prefix(n);
    return v;
}

void expect_dot(std::string_view& s, std::string_view after) {
    if (s.empty()) throw ParseError(fmt::format("unexpected end of input while parsing {}", after));
    if (s.front() != '.')
        throw ParseError(fmt::format("unexpected character '{}' after {}", s.front(), after));
    s.remove_prefix(1);
}

// Reads dot-separated identifiers up to the first character that fits neither, which stays in `s`;
// that is how "rc.1+build" stops at the '+'. The result holds at least one identifier, since an
// empty segment throws, also after a trailing dot.
std::vector<std::string> parse_identifiers(std::string_view& s, std::string_view what,
                                           bool numeric_leading_zero_check) {
    std::vector<std::string> out;
    while (true) {
        std::size_t n = 0;
        while (n < s.size() && is_ident_char(s[n])) ++n;
        std::string_view id = s.substr(0, n);
        if (id.empty()) throw ParseError(fmt::format("empty identifier segment in {}", what));
        // Concerns purely numeric identifiers: "01" is refused, while "0" and "0a1" pass.
        if (numeric_leading_zero_check && id.size() > 1 && id.front() == '0' && all_digits(id))
            throw ParseError(fmt::format("invalid leading zero in {}", what));
        out.emplace_back(id);
        s.remove_prefix(n);
        if (!s.empty() && s.front() == '.') {
            s.remove_prefix(1);
            continue;
        }
        return out;
    }
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool an = all_digits(a[i]);
        const bool bn = all_digits(b[i]);
        if (an && bn) {
            // By value, however long: leading zeros (allowed in build metadata)
            // are set aside, then the longer digit string is the larger number.
            const std::string_view x =
                std::string_view(a[i]).substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
            // For a string of zeros find_first_not_of gives npos, and std::min turns that into the
            // size, so the view is empty instead of substr throwing. "0" and "000" therefore count
            // as equal.
            const std::string_view y =
                std::string_view(b[i]).substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
            if (x.size() != y.size()) return x.size() <=> y.size();
            // At equal length, character order is the same as numeric order. Equal values do not
            // end the comparison; the next pair decides.
            if (auto c = x <=> y; c != 0) return c;
        } else if (an != bn) {
            // A numeric identifier ranks below one with letters or hyphens: "1" comes before
            // "alpha".
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i] <=> b[i]; c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal, the shorter list is lower: "alpha" comes before
    // "alpha.1".
    return a.size() <=> b.size();
}

std::strong_ordering compare_pre(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    // An empty list means a release, which ranks above its own pre-releases: 1.0.0 is greater than
    // 1.0.0-rc.1. Without this case the length rule in compare_identifiers would put it below.
    if (a.empty()) return std::strong_ordering::greater;
    if (b.empty()) return std::strong_ordering::less;
    return compare_identifiers(a, b);
}

// The order used for matching. Build metadata is left out, so 1.0.0+a and 1.0.0+b are equal here;
// compare breaks that tie.
std::strong_ordering precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    return compare_pre(a.pre, b.pre);
}

// What may follow the patch number: "-pre", "+build", and nothing else.
void parse_tail(std::string_view& s, std::vector<std::string>& pre,
                std::vector<std::string>& build) {
    // The pre-release must be tried before the build part. A hyphen after '+' is an ordinary
    // identifier character, so "+b-1" is build metadata only.
    if (!s.empty() && s.front() == '-') {
        s.remove_prefix(1);
        pre = parse_identifiers(s, "pre-release identifier", true);
    }
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        build = parse_identifiers(s, "build metadata", false);
    }
    if (!s.empty())
        throw ParseError(
            fmt::format("unexpected character '{}' after patch version number", s.front()));
}

// Three numbers are required here, unlike in parse_comparator, where the later ones may be
// missing.
Version parse_version(std::string_view s) {
    Version v;
    v.major = parse_number(s, "major version number");
    expect_dot(s, "major version number");
    v.minor = parse_number(s, "minor version number");
    expect_dot(s, "minor version number");
    v.patch = parse_number(s, "patch version number");
    parse_tail(s, v.pre, v.build);
    return v;
}

bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// A wildcard ends a comparator: "1.*", "1.2.x".
bool takes_wildcard(std::string_view& s) {
    if (s.empty() || !is_wildcard(s.front())) return false;
    s.remove_prefix(1);
    // Nothing may follow a wildcard, so "1.*.3" is refused.
    if (!s.empty())
        throw ParseError(fmt::format("unexpected character '{}' after wildcard", s.front()));
    return true;
}

// Reads one piece between commas. Parts not written stay unset in `minor` and `patch`, and
// matches_one relies on that to tell "1.2" from "1.2.0".
VersionReq::Comparator parse_comparator(std::string_view s) {
    using Op = VersionReq::Op;
    VersionReq::Comparator c;
    s = text::trim(s);
    if (s.empty()) throw ParseError("unexpected end of input while parsing major version number");
    // Longer operators first, so ">=" is not read as ">".
    static constexpr std::pair<std::string_view, VersionReq::Op> kOperators[] = {
        {">=", Op::GreaterEq}, {"<=", Op::LessEq}, {">", Op::Greater}, {"<", Op::Less},
        {"=", Op::Exact},      {"~", Op::Tilde},   {"^", Op::Caret}};
    // Separates a written "^" from the default one, because they treat wildcards differently:
    // "1.*" becomes a Wildcard, "^1.*" remains a Caret.
    bool explicit_op = false;
    c.op = Op::Caret;
    for (const auto& [word, op] : kOperators) {
        if (!s.starts_with(word)) continue;
        c.op = op;
        explicit_op = true;
        s.remove_prefix(word.size());
        break;
    }
    s = text::trim_start(s);

    if (!s.empty() && is_wildcard(s.front())) {
        // "=*" is read like "*", but an operator such as ">" has no meaning in front of a bare
        // wildcard.
        if (explicit_op && c.op != Op::Exact)
            throw ParseError("unexpected wildcard after operator");
        // The result is already known; the call is for its check that nothing follows the
        // wildcard.
        takes_wildcard(s);
        c.op = Op::Wildcard;
        c.major = 0;
        return c;
    }
    c.major = parse_number(s, "major version number");
    if (s.empty()) return c;
    expect_dot(s, "major version number");
    if (takes_wildcard(s)) {
        // Any other written operator stays and simply sees an unset minor, so ">=1.*" acts as
        // ">=1".
        if (!explicit_op || c.op == Op::Exact) c.op = Op::Wildcard;
        return c;
    }
    c.minor = parse_number(s, "minor version number");
    if (s.empty()) return c;
    expect_dot(s, "minor version number");
    if (takes_wildcard(s)) {
        if (!explicit_op || c.op == Op::Exact) c.op = Op::Wildcard;
        return c;
    }
    c.patch = parse_number(s, "patch version number");
    std::vector<std::string> build;  // parsed for its syntax, ignored when matching
    parse_tail(s, c.pre, build);
    return c;
}

Version bound(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
              std::vector<std::string> pre = {}) {
    Version v;
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    v.pre = std::move(pre);
    return v;
}

// Tests one comparator by precedence alone. Whether a pre-release may match at all is settled
// afterwards in VersionReq::matches.
bool matches_one(const VersionReq::Comparator& c, const Version& v) {
    using Op = VersionReq::Op;
    const auto ge = [&](const Version& lo) { return precedence(v, lo) >= 0; };
    const auto lt = [&](const Version& hi) { return precedence(v, hi) < 0; };
    const std::uint64_t minor = c.minor.value_or(0);
    const std::uint64_t patch = c.patch.value_or(0);
    // The version range a partial "I" or "I.J" covers.
    const auto in_partial_range = [&] {
        if (precedence(v, bound(c.major, minor, 0)) < 0) return false;
        // The pre-release "0" is the lowest there is, so the upper bound also shuts out
        // pre-releases of the next version. "1.2" covers 1.2.0 up to, but not including, 1.3.0-0,
        // which leaves out 1.3.0-alpha.
        return c.minor ? lt(bound(c.major, minor + 1, 0, {"0"}))
                       : lt(bound(c.major + 1, 0, 0, {"0"}));
    };
    switch (c.op) {
        case Op::Wildcard:
        case Op::Exact: {
            if (c.patch) return precedence(v, bound(c.major, minor, patch, c.pre)) == 0;
            return in_partial_range();
        }
        case Op::Greater:
            if (c.patch) return precedence(v, bound(c.major, minor, patch, c.pre)) > 0;
            // A partial version stands for its whole range, and greater means beyond it: ">1.2"
            // starts at 1.3.0, so 1.2.9 fails.
            if (c.minor) return ge(bound(c.major, minor + 1, 0));
            return ge(bound(c.major + 1, 0, 0));
        case Op::GreaterEq:
            return ge(bound(c.major, minor, patch, c.pre));
        case Op::Less:
            // "<1.2" is bounded by 1.2.0-0 and so excludes 1.2.0-alpha as well. With a written
            // patch the bound is the exact version given.
            return lt(
                bound(c.major, minor, patch, c.patch ? c.pre : std::vector<std::string>{"0"}));
        case Op::LessEq:
            if (c.patch) return precedence(v, bound(c.major, minor, patch, c.pre)) <= 0;
            // "<=1.2" takes in the whole 1.2 range, so 1.2.9 passes and the bound is 1.3.0-0.
            if (c.minor) return lt(bound(c.major, minor + 1, 0, {"0"}));
            return lt(bound(c.major + 1, 0, 0, {"0"}));
        case Op::Tilde:
            // Tilde lets the patch grow, or the minor too if only a major was given: "~1.2.3" ends
            // before 1.3.0-0, "~1" before 2.0.0-0.
            if (!ge(bound(c.major, minor, patch, c.pre))) return false;
            if (c.minor) return lt(bound(c.major, minor + 1, 0, {"0"}));
            return lt(bound(c.major + 1, 0, 0, {"0"}));
        case Op::Caret:
            if (!ge(bound(c.major, minor, patch, c.pre))) return false;
            // Caret keeps the leftmost non-zero number fixed: "^1.2.3" ends before 2.0.0-0,
            // "^0.2.3" before 0.3.0-0 and "^0.0.3" before 0.0.4-0. Where the zeros are followed by
            // an unset part, the last written number is held: "^0" ends before 1.0.0-0 and "^0.0"
            // before 0.1.0-0.
            if (c.major > 0 || !c.minor) return lt(bound(c.major + 1, 0, 0, {"0"}));
            if (minor > 0 || !c.patch) return lt(bound(0, minor + 1, 0, {"0"}));
            return lt(bound(0, 0, patch + 1, {"0"}));
    }
    return false;
}

}  // namespace

// The text is not trimmed, so surrounding blanks are an error here, while VersionReq::parse
// accepts them.
Version Version::parse(std::string_view text) {
    try {
        if (text.empty()) throw ParseError("empty string, expected a semver version");
        return parse_version(text);
    } catch (const ParseError& e) {
        throw CoreError::invalid_input(e.message);
    }
}

std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

// Orders by precedence first and by build metadata on a tie. A version without build metadata
// comes before one that has it. Numeric build identifiers compare by value, so 1.0.0+1 and
// 1.0.0+01 are equal although their texts differ.
std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = precedence(a, b); c != 0) return c;
    if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
    return compare_identifiers(a.build, b.build);
}

VersionReq VersionReq::parse(std::string_view text) {
    VersionReq req;
    try {
        std::string_view rest = text::trim(text);
        if (rest.empty())
            throw ParseError("unexpected end of input while parsing major version number");
        // Kept as a flag with no comparators, because it has its own rule in matches.
        if (rest == "*" || rest == "x" || rest == "X") {
            req.m_lone_wildcard = true;
            return req;
        }
        while (true) {
            const auto comma = rest.find(',');
            // Without a comma substr takes all that is left. A trailing comma leaves an empty last
            // piece, which parse_comparator refuses.
            req.m_comparators.push_back(parse_comparator(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } catch (const ParseError& e) {
        throw CoreError::invalid_input(e.message);
    }
    return req;
}

bool VersionReq::matches(const Version& v) const {
    if (m_lone_wildcard) return v.pre.empty();
    // The comparators are joined by "and": ">=1.2, <1.5" needs both to hold.
    for (const auto& c : m_comparators)
        if (!matches_one(c, v)) return false;
    if (v.pre.empty()) return true;
    // A pre-release needs one comparator that has a pre-release itself and names the same three
    // numbers. ">=1.0.0-rc.1" admits 1.0.0-rc.2 but not 1.1.0-rc.1, though the latter lies within
    // the bounds.
    for (const auto& c : m_comparators)
        if (c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty())
            return true;
    return false;
}

// Returns false for a well-formed host version that does not satisfy the requirement, and throws
// when either text is malformed. The prefix added to the message tells which one; the requirement
// is parsed first, so it is the one reported if both are bad.
bool check_host_api(std::string_view host_version, std::string_view requirement) {
    VersionReq req;
    try {
        req = VersionReq::parse(requirement);
    } catch (const CoreError& e) {
        throw CoreError::invalid_input("version requirement: " + e.message());
    }
    Version host;
    try {
        host = Version::parse(host_version);
    } catch (const CoreError& e) {
        throw CoreError::invalid_input("host api: " + e.message());
    }
    return req.matches(host);
}

}  // namespace sorvanel::core
