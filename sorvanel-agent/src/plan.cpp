/*
 * Turns a free-text question into a content search, with an explanation in English and German.
 * `plan_question` collects file extensions from the lowered text, then takes its search term from
 * the first source that yields one: a quoted phrase, an identifier-like word, or a plain keyword.
 * The first two read the question in its original case, since case is part of the evidence, and
 * mark the plan exact. Splitting and trimming return views into the text they are given, so that
 * text must outlive them.
 */
#include "sorvanel/agent/plan.hpp"

#include "sorvanel/core/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <vector>

namespace sorvanel::agent::plan {
namespace {

namespace text = core::text;

struct TypeWord {
    std::string_view word;
    std::vector<std::string_view> extensions;
};

// The table is built on the first call and then shared. Extensions are lower case and carry no
// dot, the form in which `extensions_of` also adds those typed in the question. Rows may overlap:
// "md" belongs to both markdown and document.
const std::array<TypeWord, 17>& type_words() {
    static const std::array<TypeWord, 17> table{{
        {"php", {"php", "phtml"}},
        {"javascript", {"js", "mjs", "cjs", "jsx"}},
        {"typescript", {"ts", "tsx"}},
        {"html", {"html", "htm", "twig", "blade"}},
        {"css", {"css", "scss", "sass", "less"}},
        {"python", {"py"}},
        {"rust", {"rs"}},
        {"json", {"json"}},
        {"yaml", {"yml", "yaml"}},
        {"sql", {"sql"}},
        {"shell", {"sh", "bash", "zsh"}},
        {"markdown", {"md", "markdown"}},
        {"document", {"pdf", "docx", "txt", "md", "csv"}},
        {"pdf", {"pdf"}},
        {"word", {"docx"}},
        {"spreadsheet", {"csv", "xlsx"}},
        {"config", {"json", "yml", "yaml", "ini", "env", "conf", "toml"}},
    }};
    return table;
}

// English, then German.
constexpr std::array<std::string_view, 57> kStopWords{
    "find",     "search",     "show",    "where",    "what",  "which",   "file",   "files",
    "the",      "a",          "an",      "all",      "every", "in",      "is",     "are",
    "of",       "for",        "to",      "me",       "my",    "this",    "that",   "with",
    "contains", "containing", "inside",  "function", "code",  "project", "folder", "please",
    "can",      "you",        "does",    "do",       "how",   "why",     "finde",  "suche",
    "zeige",    "datei",      "dateien", "alle",     "wo",    "welche",  "der",    "die",
    "das",      "und",        "oder",    "mit",      "in",    "ist",     "sind",   "f\u00fcr",
    "von"};

struct QuotePair {
    char32_t open;
    char32_t close;
};
// This is the order of trial in `quoted_phrase`, whatever the order of the marks in the question.
// U+201C opens one pair and closes another: for a phrase between U+201E and U+201C, the third pair
// finds an opening mark but no closing one, and the last pair then matches.
constexpr std::array<QuotePair, 5> kQuotePairs{{
    {U'"', U'"'},
    {U'\'', U'\''},
    {U'\u201C', U'\u201D'},
    {U'\u00AB', U'\u00BB'},
    {U'\u201E', U'\u201C'},
}};

// These limits count UTF-8 bytes, not characters. "für" measures four, so it passes the keyword
// minimum and is held back by the stop list instead.
constexpr std::size_t kMinPhraseBytes = 2;
constexpr std::size_t kMinIdentifierBytes = 3;
constexpr std::size_t kMaxIdentifierBytes = 80;
constexpr std::size_t kMinKeywordBytes = 4;
constexpr std::size_t kMaxDottedExtensionBytes = 5;

// The list is lower case and the comparison exact, so callers lower the word first.
bool is_stop_word(std::string_view word) {
    return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_type_word(std::string_view word) {
    const auto& table = type_words();
    return std::any_of(table.begin(), table.end(),
                       [&](const TypeWord& row) { return row.word == word; });
}

// The underscore is not included; callers that want it inside a word add it themselves.
bool is_alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_lower(char32_t c) {
    return (c >= U'a' && c <= U'z') ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// Only letters from U+00C0 on count beyond ASCII: the Latin-1 symbols below
// it are never letters of a name.
bool is_upper(char32_t c) {
    return (c >= U'A' && c <= U'Z') ||
           (c >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE));
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Splits `s` into the pieces between the characters for which `separator`
// holds; empty pieces are dropped.
template <class Separator>
std::vector<std::string_view> split_at(std::string_view s, Separator separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t here = at;
        const char32_t c = text::next_char(s, at);
        if (separator(c)) {
            if (here > start) pieces.push_back(s.substr(start, here - start));
            // `at` is already past the separator, however many bytes it took, so the next piece
            // starts on a character boundary.
            start = at;
        }
    }
    if (s.size() > start) pieces.push_back(s.substr(start));
    return pieces;
}

// Whether `word` (or its plural) stands in `lowered` as a word of its own:
// "password" does not ask for Word documents.
bool contains_word(std::string_view lowered, std::string_view word) {
    for (std::size_t at = lowered.find(word); at != std::string_view::npos;
         at = lowered.find(word, at + 1)) {
        std::size_t end = at + word.size();
        // For "pdfs" the match on "pdf" ends at 3, the plural moves the end to 4, and the boundary
        // test is made there.
        if (end < lowered.size() && lowered[end] == 's') ++end;
        // An underscore or a non-ASCII byte counts as a boundary, so "sql_dump" asks for SQL
        // files.
        const bool starts = at == 0 || !is_ascii_alnum(static_cast<unsigned char>(lowered[at - 1]));
        const bool ends =
            end == lowered.size() || !is_ascii_alnum(static_cast<unsigned char>(lowered[end]));
        if (starts && ends) return true;
    }
    return false;
}

std::vector<std::string> extensions_of(std::string_view lowered) {
    std::vector<std::string> extensions;
    for (const auto& row : type_words()) {
        if (!contains_word(lowered, row.word)) continue;
        extensions.insert(extensions.end(), row.extensions.begin(), row.extensions.end());
    }
    // Dots stay in the pieces, so ".php" standing alone is taken as an extension, while
    // "index.php" starts with a letter and is passed over.
    const auto pieces =
        split_at(lowered, [](char32_t c) { return c != U'.' && !is_ascii_alnum(c); });
    for (const std::string_view piece : pieces) {
        // A lone full stop is a piece of one byte and names no extension.
        if (piece.size() < 2 || piece.front() != '.') continue;
        const std::string_view rest = piece.substr(1);
        if (rest.size() > kMaxDottedExtensionBytes) continue;
        if (!std::all_of(rest.begin(), rest.end(), [](char c) { return is_ascii_alnum(c); }))
            continue;
        extensions.emplace_back(rest);
    }
    // "json config" adds json twice, once from each row. `unique` removes only neighbouring
    // duplicates, so the sort has to come first; it also leaves the result in alphabetical order.
    if (extensions.size() >= 2) {
        std::sort(extensions.begin(), extensions.end());
        extensions.erase(std::unique(extensions.begin(), extensions.end()), extensions.end());
    }
    return extensions;
}

std::optional<std::string> quoted_phrase(std::string_view question) {
    for (const auto& pair : kQuotePairs) {
        const auto open = find_char(question, pair.open);
        if (!open) continue;
        // The closing mark is looked for after the opening one. With straight quotes both are the
        // same character, and the search would otherwise find the opening mark again.
        std::size_t after = *open;
        text::next_char(question, after);
        const auto close = find_char(question, pair.close, after);
        if (!close) continue;
        const std::string_view phrase = text::trim(question.substr(after, *close - after));
        // A phrase that is too short after trimming does not end the search: with "x" in double
        // quotes and 'token' in single ones, the next pair yields token.
        if (phrase.size() >= kMinPhraseBytes) return std::string(phrase);
    }
    return std::nullopt;
}

// Strips both ends down to a letter, number or underscore and keeps what lies between, so
// "(run_job)." becomes "run_job" and "a->b" stays whole. A piece without such a character gives an
// empty view.
std::string_view trim_to_word(std::string_view piece) {
    const auto keeps = [](char32_t c) { return c == U'_' || is_alphanumeric(c); };
    std::size_t start = 0;
    while (start < piece.size()) {
        std::size_t at = start;
        if (keeps(text::next_char(piece, at))) break;
        start = at;
    }
    std::size_t end = start;
    std::size_t at = start;
    while (at < piece.size()) {
        // `end` moves only past kept characters, so trailing punctuation stays outside it.
        if (keeps(text::next_char(piece, at))) end = at;
    }
    return piece.substr(start, end - start);
}

bool is_identifier_like(std::string_view word) {
    if (word.size() < kMinIdentifierBytes || word.size() > kMaxIdentifierBytes) return false;
    if (word.find('_') != std::string_view::npos) return true;
    if (word.find("()") != std::string_view::npos) return true;
    std::size_t at = 0;
    const char32_t first = text::next_char(word, at);
    const std::size_t after_first = at;
    // A lower-case start needs a capital later on: "userName" passes, "user" does not.
    if (is_lower(first)) {
        while (at < word.size()) {
            if (is_upper(text::next_char(word, at))) return true;
        }
        return false;
    }
    if (!is_upper(first) || word.size() < kMinKeywordBytes) return false;
    // After a capital start, one character that is not lower case rules the word out: "Invoice"
    // passes, "README" does not.
    for (at = after_first; at < word.size();) {
        if (!is_lower(text::next_char(word, at))) return false;
    }
    // The first word of a sentence is capitalised too; "Where" gets this far and is dropped by the
    // stop list.
    return !is_stop_word(text::to_lower(word));
}

std::optional<std::string> identifier_word(std::string_view question) {
    const auto pieces = split_at(question, [](char32_t c) {
        return text::is_white_space(c) || c == U',' || c == U';' || c == U'!' || c == U'?';
    });
    // The first match in reading order wins. In "Where is user_id set?" the stop list drops
    // "Where", "is" is too short, and "user_id" is returned.
    for (const std::string_view piece : pieces) {
        const std::string_view word = trim_to_word(piece);
        if (is_identifier_like(word)) return std::string(word);
    }
    return std::nullopt;
}

}  // namespace

// Returns a byte offset, not a character count. `from` must lie on a character boundary, because
// decoding starts there; at or past the end it finds nothing.
std::optional<std::size_t> find_char(std::string_view text, char32_t c, std::size_t from) {
    std::size_t at = from;
    while (at < text.size()) {
        const std::size_t here = at;
        if (text::next_char(text, at) == c) return here;
    }
    return std::nullopt;
}

// Expects lowered text, as both word lists are lower case. Type words are passed over because they
// already chose extensions: "python code for invoices" gives "invoices".
std::optional<std::string> first_keyword(std::string_view lowered) {
    const auto words =
        split_at(lowered, [](char32_t c) { return c != U'_' && !is_alphanumeric(c); });
    for (const std::string_view word : words) {
        if (word.size() >= kMinKeywordBytes && !is_stop_word(word) && !is_type_word(word))
            return std::string(word);
    }
    return std::nullopt;
}

SearchPlan plan_question(std::string_view question) {
    const std::string lowered = text::to_lower(question);
    SearchPlan plan;
    // Extensions are collected whichever branch supplies the term, so they narrow a quoted phrase
    // as well as a keyword.
    plan.query.extensions = extensions_of(lowered);
    if (auto phrase = quoted_phrase(question)) {
        // Both explanations must be built before the phrase is moved into the query, since its
        // content is unspecified afterwards.
        plan.explanation = fmt::format("Searching file contents for \u201C{}\u201D.", *phrase);
        plan.explanation_german =
            fmt::format("Dateiinhalte werden nach \u201E{}\u201C durchsucht.", *phrase);
        plan.query.content = std::move(*phrase);
        plan.exact = true;
    } else if (auto word = identifier_word(question)) {
        plan.explanation = fmt::format("Searching file contents for `{}`.", *word);
        plan.explanation_german = fmt::format("Dateiinhalte werden nach `{}` durchsucht.", *word);
        plan.query.content = std::move(*word);
        plan.exact = true;
    } else if (auto keyword = first_keyword(lowered)) {
        plan.explanation = fmt::format(
            "No exact term was given, so this searched for \u201C{}\u201D. Naming a function, a "
            "file or a phrase in quotes finds more.",
            *keyword);
        plan.explanation_german = fmt::format(
            "Es wurde kein genauer Begriff genannt, daher wurde nach \u201E{}\u201C gesucht. Mit "
            "dem Namen einer Funktion, einer Datei oder einem Satz in Anf\u00fchrungszeichen "
            "findet sich mehr.",
            *keyword);
        // This term is lower case, unlike those of the two branches above, which keep the spelling
        // of the question.
        plan.query.content = std::move(*keyword);
    } else {
        // The content is left untouched here, but extensions may still be set: "find all php
        // files" gives php and phtml and no term.
        plan.explanation =
            "No search term could be worked out from that question. Name a function, a file, or "
            "put a phrase in quotes.";
        plan.explanation_german =
            "Aus dieser Frage lie\u00df sich kein Suchbegriff ableiten. Nenne eine Funktion, eine "
            "Datei oder setze einen Satz in Anf\u00fchrungszeichen.";
    }
    return plan;
}

}  // namespace sorvanel::agent::plan
