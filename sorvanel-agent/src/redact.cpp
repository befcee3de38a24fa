#include "sorvanel/agent/redact.hpp"

// Each rule is one forward scan of the line; no regular expressions, since
// this runs on every line the agent shows, up to whole files.

#include "sorvanel/core/text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace sorvanel::agent::redact {
namespace {

namespace text = core::text;

constexpr std::array<std::string_view, 22> kSecretNames{
    "password", "passwd", "pwd", "secret", "token", "api_key", "apikey", "access_key", "secret_key",
    "private_key", "client_secret", "auth", "authorization", "credentials", "passphrase",
    "db_password", "dbpass", "aws_secret_access_key", "stripe_secret_key", "_pass",
    "secret_key_base",
    // A kubeconfig's "client-key-data", read without its hyphens.
    "clientkeydata"};

// The prefixes the vendors publish: Stripe live and test secret keys, live
// restricted and publishable keys; GitHub classic, OAuth, app installation
// and fine-grained tokens; Slack bot, user and app tokens; AWS long-term and
// temporary access key ids; Google API keys; Anthropic and OpenAI project
// keys; Hugging Face, npm and GitLab access tokens; SendGrid keys and JSON
// web tokens (both dotted, see `dotted_token_end`).
struct TokenPrefix {
    std::string_view prefix;
    std::size_t min_rest;  // characters after the prefix
    bool alnum_rest;       // the rest has letters and digits only
};
constexpr std::array<TokenPrefix, 22> kTokenPrefixes{{
    {"sk_live_", 8, false},
    {"sk_test_", 8, false},
    {"rk_live_", 8, false},
    {"pk_live_", 8, false},
    {"ghp_", 8, false},
    {"gho_", 8, false},
    {"ghs_", 8, false},
    {"ghu_", 8, false},
    {"github_pat_", 8, false},
    {"xoxb-", 8, false},
    {"xoxp-", 8, false},
    {"xapp-", 8, false},
    {"AKIA", 8, false},
    {"ASIA", 8, false},
    {"AIza", 8, false},
    {"sk-ant-", 16, false},
    {"sk-proj-", 16, false},
    // These prefixes also begin ordinary identifiers ("hf_hub_download"):
    // only the published shape counts.
    {"hf_", 30, true},
    {"npm_", 30, true},
    {"glpat-", 20, false},
    {"SG.", 20, false},
    {"eyJ", 16, false},
}};

// Where a Slack incoming webhook's secret path starts.
constexpr std::string_view kSlackWebhook = "hooks.slack.com/services/";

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

// Where a "-----BEGIN <label>-----" (or END) marker whose label names a
// private key starts, from `from` on. The marker may stand anywhere in the
// line: behind a quote, a comment sign, a byte-order mark, or inside a
// one-line JSON string with escaped line breaks.
std::size_t private_key_marker(std::string_view line, std::string_view word, std::size_t from = 0) {
    for (std::size_t at = line.find(word, from); at != line.npos; at = line.find(word, at + 1)) {
        const std::size_t label = at + word.size();
        const std::size_t close = line.find("-----", label);
        if (close == line.npos) return line.npos;
        if (line.substr(label, close - label).find("PRIVATE KEY") != line.npos) return at;
    }
    return line.npos;
}

bool is_private_key_begin(std::string_view line) {
    return private_key_marker(line, "-----BEGIN") != line.npos;
}

bool is_private_key_end(std::string_view line) {
    return private_key_marker(line, "-----END") != line.npos;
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

// A SendGrid key ("SG.<id>.<secret>") or a JSON web token
// ("eyJ<header>.<payload>.<signature>") runs over its dots.
std::size_t dotted_token_end(std::string_view line, std::size_t at) {
    std::size_t end = at;
    while (end < line.size() && (is_word_char(line[end]) || line[end] == '.')) ++end;
    while (end > at && line[end - 1] == '.') --end;
    return end;
}

// "scheme://user:password@host": the password is masked.
std::string mask_url_credentials(std::string_view line) {
    std::string result;
    std::size_t from = 0;
    for (std::size_t scheme = line.find("://"); scheme != line.npos;
         scheme = line.find("://", scheme + 3)) {
        const std::size_t user = scheme + 3;
        std::size_t stop = user;
        while (stop < line.size() && line[stop] != '@' && line[stop] != '/' && line[stop] != ' ' &&
               line[stop] != '"' && line[stop] != '\'' && line[stop] != '\t')
            ++stop;
        if (stop >= line.size() || line[stop] != '@') continue;
        const std::size_t colon = line.find(':', user);
        if (colon == line.npos || colon >= stop || colon + 1 == stop) continue;
        result += line.substr(from, colon + 1 - from);
        result += mask;
        from = stop;
    }
    result += line.substr(from);
    return result;
}

// The secret path of a Slack incoming webhook.
std::string mask_slack_webhook(std::string_view line) {
    const std::size_t at = line.find(kSlackWebhook);
    if (at == line.npos) return std::string(line);
    const std::size_t start = at + kSlackWebhook.size();
    std::size_t end = start;
    while (end < line.size() && (is_word_char(line[end]) || line[end] == '/')) ++end;
    if (end == start) return std::string(line);
    return std::string(line.substr(0, start)) + std::string(mask) + std::string(line.substr(end));
}

// Blank-separated words of a line with their offsets.
std::vector<std::pair<std::size_t, std::size_t>> blank_words(std::string_view line) {
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > start) words.emplace_back(start, at);
    }
    return words;
}

// Passwords given as command-line words or in credential files:
// "password <pw>" (.netrc), "curl -u user:<pw>", "mysql -p<pw>" and
// "host:port:db:user:<pw>" (.pgpass).
std::string mask_credential_words(std::string_view line) {
    const auto words = blank_words(line);
    std::vector<std::pair<std::size_t, std::size_t>> hidden;  // byte ranges
    const bool mysql = line.find("mysql") != line.npos || line.find("mariadb") != line.npos;
    // A .netrc entry names its machine or login on the line, or is the bare
    // "password <pw>" of a multi-line entry.
    const bool netrc = line.find("machine") != line.npos || line.find("login") != line.npos ||
                       line.find("default") != line.npos || words.size() == 2;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto [start, end] = words[i];
        const std::string_view word = line.substr(start, end - start);
        const std::string lowered = text::ascii_lower(word);
        if (netrc && (lowered == "password" || lowered == "passwd") && i + 1 < words.size()) {
            hidden.push_back(words[i + 1]);
        } else if ((word == "-u" || word == "--user") && i + 1 < words.size()) {
            const auto [next_start, next_end] = words[i + 1];
            const std::size_t colon = line.find(':', next_start);
            if (colon != line.npos && colon + 1 < next_end)
                hidden.emplace_back(colon + 1, next_end);
        } else if (mysql && word.size() > 2 && word.starts_with("-p")) {
            hidden.emplace_back(start + 2, end);
        }
    }
    if (words.size() == 1) {
        const std::string_view only = line.substr(words[0].first, words[0].second - words[0].first);
        if (std::count(only.begin(), only.end(), ':') == 4) {
            const std::size_t port_start = only.find(':') + 1;
            const std::string_view port =
                only.substr(port_start, only.find(':', port_start) - port_start);
            const bool port_like =
                !port.empty() && (port == "*" || std::all_of(port.begin(), port.end(), [](char c) {
                                      return c >= '0' && c <= '9';
                                  }));
            const std::size_t last = only.rfind(':') + 1;
            if (port_like && last < only.size())
                hidden.emplace_back(words[0].first + last, words[0].second);
        }
    }
    if (hidden.empty()) return std::string(line);
    std::string result;
    std::size_t from = 0;
    for (const auto& [start, end] : hidden) {
        if (start < from) continue;
        result += line.substr(from, start - from);
        result += mask;
        from = end;
    }
    result += line.substr(from);
    return result;
}

// "<password>…</password>" and other elements named like a secret.
std::string mask_secret_elements(std::string_view line) {
    std::string result;
    std::size_t from = 0;
    for (std::size_t open = line.find('<'); open != line.npos; open = line.find('<', open + 1)) {
        const std::size_t close = line.find('>', open);
        if (close == line.npos) break;
        const std::string_view name = line.substr(open + 1, close - open - 1);
        if (name.empty() || name.front() == '/' || name.find(' ') != name.npos ||
            !is_secret_key(name))
            continue;
        const std::size_t value_end = line.find('<', close + 1);
        const std::size_t end = value_end == line.npos ? line.size() : value_end;
        if (end == close + 1) continue;
        result += line.substr(from, close + 1 - from);
        result += mask;
        from = end;
        open = end - 1;
    }
    result += line.substr(from);
    return result;
}

// Every rule that needs no key: vendor tokens, credentials in URLs, webhook
// paths, command-line and credential-file passwords, secret elements.
std::string mask_free_text(std::string_view line) {
    return mask_tokens(mask_secret_elements(
        mask_credential_words(mask_slack_webhook(mask_url_credentials(line)))));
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
        for (const auto& [prefix, min_rest, alnum_rest] : kTokenPrefixes) {
            if (!line.substr(at).starts_with(prefix)) continue;
            const bool dotted = prefix.ends_with('.') || prefix == "eyJ";
            const std::size_t token_end = dotted ? dotted_token_end(line, at) : end;
            const std::string_view rest =
                line.substr(at + prefix.size(), token_end - at - prefix.size());
            if (rest.size() < min_rest) continue;
            if (alnum_rest && !std::all_of(rest.begin(), rest.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9');
                }))
                continue;
            masked = true;
            end = token_end;
            break;
        }
        result += masked ? mask : word;
        at = end;
    }
    return result;
}

std::string redact_line(std::string_view line) {
    if (is_private_key_begin(line)) return private_key_line();
    if (auto masked = php_constant(line)) return *std::move(masked);
    // The key is what stands before a separator: not only the first one, so
    // that ".npmrc"'s "//registry/:_authToken=…" is read as the key it is.
    const std::size_t first = line.find_first_of("=:");
    if (first != line.npos && is_secret_key(line.substr(0, first)))
        return key_and_value(line, first);
    // A later key is only the word right before its separator, so that a
    // URL's "?token=" stays a URL.
    for (std::size_t separator = first == line.npos ? first : line.find_first_of("=:", first + 1);
         separator != line.npos; separator = line.find_first_of("=:", separator + 1)) {
        std::size_t key_start = separator;
        while (key_start > 0 && (is_word_char(line[key_start - 1]) || line[key_start - 1] == '.'))
            --key_start;
        const bool after_separator =
            key_start > 0 && (line[key_start - 1] == ':' || line[key_start - 1] == '=');
        if (after_separator && is_secret_key(line.substr(key_start, separator - key_start)))
            return key_and_value(line, separator);
    }
    return mask_free_text(line);
}

bool FileRedactor::observe(std::string_view line) {
    if (m_in_private_key) {
        if (is_private_key_end(line)) m_in_private_key = false;
        return true;
    }
    const std::size_t begin = private_key_marker(line, "-----BEGIN");
    if (begin == line.npos) return false;
    // A whole key on one line closes its own block.
    m_in_private_key = private_key_marker(line, "-----END", begin) == line.npos;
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
