/*
 * Hides passwords, access tokens and private keys in lines of text while keeping enough around
 * them to show what was there. A line is tried in turn as the start of a private key, a PHP
 * constant and a key with a value; when none applies, only words that look like known tokens are
 * masked. Private keys span lines, so FileRedactor carries state from one line to the next and
 * must be given a file's lines in order, including those that are not shown.
 */
#include "sorvanel/agent/redact.hpp"

// Each rule is one forward scan of the line; no regular expressions, since
// this runs on every line the agent shows, up to whole files.

#include "sorvanel/core/text.hpp"

#include <array>
#include <optional>

namespace sorvanel::agent::redact {
namespace {

namespace text = core::text;

// Entries may hold only lower-case letters, digits and underscores, since is_secret_key reduces a
// key to those before comparing its ending.
constexpr std::array<std::string_view, 19> kSecretNames{
    "password",         "passwd",        "pwd",
    "secret",           "token",         "api_key",
    "apikey",           "access_key",    "secret_key",
    "private_key",      "client_secret", "auth",
    "authorization",    "credentials",   "passphrase",
    "db_password",      "dbpass",        "aws_secret_access_key",
    "stripe_secret_key"};

// The prefixes the vendors publish: Stripe live and test secret keys, live
// restricted and publishable keys; GitHub classic, OAuth, app installation
// and fine-grained tokens; Slack bot, user and app tokens; AWS long-term and
// temporary access key ids; Google API keys.
constexpr std::array<std::string_view, 14> kTokenPrefixes{
    "sk_live_",    "sk_test_", "rk_live_", "pk_live_", "ghp_", "gho_", "ghs_",
    "github_pat_", "xoxb-",    "xoxp-",    "xapp-",    "AKIA", "ASIA", "AIza"};

constexpr std::string_view kPrivateKeyNote = " (private key removed)";

// The hyphen counts because some token prefixes contain one; without it xoxb- would be cut off
// from what follows.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_tail_char(char c) { return is_quote(c) || c == ')' || c == ',' || c == ';'; }

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
    return s;
}

bool mentions_private_key(std::string_view s) { return s.find("PRIVATE KEY") != s.npos; }

bool is_private_key_begin(std::string_view line) {
    const std::string_view trimmed = text::trim_start(line);
    return trimmed.starts_with("-----BEGIN") && mentions_private_key(trimmed);
}

bool is_private_key_end(std::string_view line) {
    const std::string_view trimmed = text::trim_start(line);
    return trimmed.starts_with("-----END") && mentions_private_key(trimmed);
}

std::string private_key_line() { return std::string(mask) + std::string(kPrivateKeyNote); }

// Turns define('DB_PASSWORD', 'abc'); into the same call with the mask between the quotes, copying
// the text up to the comma and from the closing bracket on. Returns nothing when the name is not
// secret or the line lacks a comma, bracket or value, so that redact_line goes on to its other
// rules.
std::optional<std::string> php_constant(std::string_view line) {
    constexpr std::string_view kDefine = "define(";
    const std::size_t open = line.find(kDefine);
    if (open == line.npos) return std::nullopt;
    const std::size_t name_start = open + kDefine.size();
    const std::size_t comma = line.find(',', name_start);
    if (comma == line.npos) return std::nullopt;
    const std::string_view name =
        strip_quotes(text::trim(line.substr(name_start, comma - name_start)));
    if (!is_secret_key(name)) return std::nullopt;
    const std::size_t close = line.find(')', comma + 1);
    if (close == line.npos) return std::nullopt;
    const std::string_view value = text::trim(line.substr(comma + 1, close - comma - 1));
    if (value.empty()) return std::nullopt;
    std::string result(line.substr(0, comma + 1));
    result += ' ';
    if (is_quote(value.front())) {
        result += value.front();
        result += mask;
        result += value.front();
    } else {
        result += mask;
    }
    result += line.substr(close);
    return result;
}

// Keeps the key, separator, spacing and closing punctuation and masks what lies between: password
// = "abc"; keeps its quotes and semicolon. A key with a blank value comes back unchanged, as there
// is nothing to hide.
std::string key_and_value(std::string_view line, std::size_t separator) {
    const std::string_view rest = line.substr(separator + 1);
    if (text::trim(rest).empty()) return std::string(line);
    const std::string_view value = text::trim_start(rest);
    const std::string_view spacing = rest.substr(0, rest.size() - value.size());
    std::size_t tail_start = value.size();
    while (tail_start > 0 && is_tail_char(value[tail_start - 1])) --tail_start;
    const std::string_view tail = value.substr(tail_start);

    std::string result(line.substr(0, separator + 1));
    result += spacing;
    if (is_quote(value.front())) {
        result += value.front();
        result += mask;
        result += tail;
    } else {
        result += mask;
        result += strip_quotes(tail);
    }
    return result;
}

}  // namespace

// Characters other than ASCII letters, digits and underscores are dropped, so quotes, spaces and
// hyphens do not matter: "api-key" is compared as apikey. Only the ending counts, which lets
// export API_KEY match as well.
bool is_secret_key(std::string_view key) {
    std::string kept;
    for (const char c : key) {
        if (c >= 'A' && c <= 'Z') {
            kept += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            kept += c;
        }
    }
    if (kept.empty()) return false;
    for (const auto name : kSecretNames) {
        if (std::string_view(kept).ends_with(name)) return true;
    }
    return false;
}

std::string mask_tokens(std::string_view line) {
    std::string result;
    result.reserve(line.size());
    std::size_t at = 0;
    while (at < line.size()) {
        if (!is_word_char(line[at])) {
            result += line[at++];
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && is_word_char(line[end])) ++end;
        const std::string_view word = line.substr(at, end - at);
        bool masked = false;
        for (const auto prefix : kTokenPrefixes) {
            // At least 8 characters must follow the prefix, so ghp_ needs a word of 12 or more;
            // shorter words stay readable.
            if (word.starts_with(prefix) && word.size() >= prefix.size() + 8) {
                masked = true;
                break;
            }
        }
        result += masked ? mask : word;
        at = end;
    }
    return result;
}

std::string redact_line(std::string_view line) {
    if (is_private_key_begin(line)) return private_key_line();
    // Comes before the separator search, since a value may hold a colon or equals sign: in
    // define('DB_PASSWORD', 'a:b') the text before the colon does not end in a secret name.
    if (auto masked = php_constant(line)) return *std::move(masked);
    const std::size_t separator = line.find_first_of("=:");
    if (separator == line.npos || !is_secret_key(line.substr(0, separator)))
        return mask_tokens(line);
    return key_and_value(line, separator);
}

// Tells whether the line belongs to a private key block, its first and last lines included, and
// moves the state on.
bool FileRedactor::observe(std::string_view line) {
    if (m_in_private_key) {
        if (is_private_key_end(line)) m_in_private_key = false;
        return true;
    }
    if (!is_private_key_begin(line)) return false;
    // A whole key on one line closes its own block.
    const std::string_view rest = line.substr(line.find("-----BEGIN") + 10);
    const std::size_t end = rest.find("-----END");
    m_in_private_key = end == rest.npos || !mentions_private_key(rest.substr(end));
    return true;
}

std::string FileRedactor::redact(std::string_view line, std::string_view shown) {
    // Worked out before observe changes the state: the opening line gets the note, later lines of
    // the block the bare mask.
    const bool begins = !m_in_private_key && is_private_key_begin(line);
    if (observe(line)) return begins ? private_key_line() : std::string(mask);
    return redact_line(shown);
}

}  // namespace sorvanel::agent::redact
