#pragma once

// Text rules shared by every subsystem. Lengths and limits count Unicode scalar
// values, trimming uses the Unicode White_Space property, and lower-casing is
// ICU's full mapping in the root locale. Functions taking UTF-8 assume valid
// input unless they say otherwise; use `from_utf8_lossy` on outside bytes first.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core::text {

bool is_white_space(char32_t c);

// Number of scalar values.
std::size_t char_count(std::string_view utf8);

std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// The first `n` scalar values (the whole text when it is shorter).
std::string_view take_chars(std::string_view utf8, std::size_t n);

// Words separated by runs of White_Space; empty pieces are never returned.
std::vector<std::string_view> split_words(std::string_view utf8);

// The lines of a text split at each line feed, the feed removed (a carriage
// return before it stays); no empty last line after a final feed.
std::vector<std::string_view> split_lines(std::string_view text);

// Full Unicode lower-casing (ICU root locale), e.g. "İ" becomes "i̇".
std::string to_lower(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string from_utf8_lossy(std::string_view bytes);

std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);
// Decodes the scalar value at `at`, advancing `at` past it; an invalid
// sequence reads as U+FFFD.
char32_t next_char(std::string_view utf8, std::size_t& at);

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
std::string ascii_lower(std::string_view text);

// A text in double quotes as a debug form writes it: backslash and double
// quote escaped, line feed, carriage return and tab as \n, \r, \t, other
// control characters as \u{hex}.
std::string debug_quoted(std::string_view text);

// Text that came from a file or a model, safe to write to a terminal: every
// control character but tab and line feed (C0, DEL and C1) is written as an
// escape ("\x1b", "\u009b") so that the text cannot move the cursor, retitle
// the window or set the clipboard. Invalid UTF-8 becomes U+FFFD first, so a
// lone 0x9b byte cannot act as an 8-bit control either.
// A name (of a file, a folder) is one line: with `LineFeeds::Escape` a line
// feed and a tab are written as escapes too, so a name cannot forge the
// lines printed after it.
enum class LineFeeds { Keep, Escape };
std::string visible_controls(std::string_view text, LineFeeds line_feeds = LineFeeds::Keep);

}  // namespace sorvanel::core::text
