#pragma once

// Masking what looks like a secret in a line read from a granted folder,
// before the line reaches the model or the user: a private key, the value of
// a secret-named constant or key, and words that begin like a known vendor's
// access token. Pure functions over text; any thread.

#include <string>
#include <string_view>

namespace sorvanel::agent::redact {

// Eight U+2022 BULLET characters.
inline constexpr std::string_view mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// One line (without its line break) with its secrets masked; a line with
// nothing to mask comes back unchanged, byte for byte.
std::string redact_line(std::string_view line);

// Whether a configuration key names a secret ("DB_PASSWORD", "my-api-key").
bool is_secret_key(std::string_view key);

// The vendor token rule alone.
std::string mask_tokens(std::string_view line);

// Masks a file line by line. A private key is a block: its BEGIN line, the
// encoded lines and its END line are all masked, where a stateless look at
// one line would let the key itself through. Feed every line of the file in
// order, also those that are not shown.
class FileRedactor {
public:
    // `shown` is the part of `line` that will be shown (the whole line, or a
    // window of it); the block state is judged on the whole line.
    std::string redact(std::string_view line, std::string_view shown);
    std::string redact(std::string_view line) { return redact(line, line); }
    // For a line that is not shown: follows the block state only. Answers
    // whether the line belongs to a private key block.
    bool observe(std::string_view line);

private:
    bool m_in_private_key = false;
};

}  // namespace sorvanel::agent::redact
