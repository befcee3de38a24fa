/*
 * Handles UTF-8 text: decoding and encoding, trimming, splitting, lower-casing and escaping for
 * display. Most character-level functions are built on next_char, which decodes one character and
 * moves a byte offset past it, giving U+FFFD for malformed bytes. Functions returning string_view
 * only narrow or cut the input, so their results are valid as long as the input's storage is.
 * Those returning strings build new text.
 */
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace sorvanel::core::text {

// `i` must be less than s.size() on entry. Each call moves it forward by at least one byte, even
// on malformed input, and the loops in this file rely on that to end. ICU's macro works with
// int32_t offsets, so the text has to fit in that range.
char32_t next_char(std::string_view s, std::size_t& i) {
    UChar32 c;
    int32_t idx = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(idx);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Counts the bytes that do not continue a character. "é" is C3 A9, and only C3 counts. Nothing is
// decoded, so the result is a character count only for valid UTF-8.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char b : s)
        if ((b & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Decodes from a trial offset, so that `i` stays in front of the first character that is
        // not white space.
        std::size_t j = i;
        if (!is_white_space(next_char(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Steps back from the last byte over continuation bytes to the start of the character. A
        // wide space such as U+3000 (E3 80 80) is then decoded whole; testing its last byte alone
        // would miss it.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t j = start;
        if (!is_white_space(next_char(s, j))) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Cuts between characters, not inside one: two characters of "aéb" are three bytes. If `n` exceeds
// the length, the whole text is returned.
std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
    return s.substr(0, i);
}

// A final line feed does not open another line: "a\nb\n" gives "a" and "b", and "a\n\nb" has an
// empty line in the middle. Empty text gives no lines, and a '\r' before the line feed stays in
// its line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // npos means that no word is open at the moment.
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        // Remembers where this character begins, since next_char moves `i` past it. A word ends at
        // `at`, before the white space.
        std::size_t at = i;
        const bool ws = is_white_space(next_char(s, i));
        if (ws) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // Text that does not end in white space leaves its last word open.
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

std::string to_lower(std::string_view s) {
    // Fast path: ASCII-only text lower-cases byte by byte.
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return ascii_lower(s);

    // Malformed bytes are replaced first, because ICU's conversion reports an error on them.
    std::string valid = from_utf8_lossy(s);
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    // Each conversion runs twice: with no buffer to learn the length, then into a buffer of that
    // size. The first run leaves an overflow error in `status`, and ICU functions do nothing when
    // handed a failed status, so it is reset before every call.
    u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
    status = U_ZERO_ERROR;
    std::u16string src(static_cast<std::size_t>(len16), u'\0');
    u_strFromUTF8(src.data(), len16, nullptr, valid.data(), static_cast<int32_t>(valid.size()),
                  &status);
    status = U_ZERO_ERROR;
    // Measured anew, because lower-casing can change the length of the text.
    int32_t lower_len = u_strToLower(nullptr, 0, src.data(), len16, "", &status);
    status = U_ZERO_ERROR;
    std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
    u_strToLower(lower.data(), lower_len, src.data(), len16, "", &status);
    status = U_ZERO_ERROR;
    int32_t len8 = 0;
    u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &status);
    status = U_ZERO_ERROR;
    std::string out(static_cast<std::size_t>(len8), '\0');
    u_strToUTF8(out.data(), len8, nullptr, lower.data(), lower_len, &status);
    return out;
}

// Surrogates and overlong forms count as invalid too. Empty input is valid.
bool is_valid_utf8(std::string_view b) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    const int32_t n = static_cast<int32_t>(b.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Valid text comes back unchanged. The result can be longer than the input, since one bad byte
// becomes the three bytes of U+FFFD.
std::string from_utf8_lossy(std::string_view b) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    const int32_t n = static_cast<int32_t>(b.size());
    std::string out;
    out.reserve(b.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT consumes one maximal invalid subpart on error, matching the
        // usual replacement rule.
        U8_NEXT(p, i, n, c);
        if (c < 0)
            out.append("\xEF\xBF\xBD");
        else
            out.append(
                b.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // The byte count is an upper limit for the number of characters, so no further allocation is
    // needed.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) out.push_back(next_char(s, i));
    return out;
}

// The value's size picks one to four bytes. U+00E9 takes two: 0xC0 | 3 is C3 and 0x80 | 0x29 is
// A9. `c` has to be a valid code point, as surrogates and values above 0x10FFFF are not tested
// for.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string from_u32(std::u32string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char32_t c : t) append_utf8(out, c);
    return out;
}

// Bytes from 0x80 up are left alone, so UTF-8 sequences stay intact and the length does not
// change.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
    // Needed first: a shorter text cannot match, and past this point the slice has exactly the
    // prefix's length.
    if (text.size() < prefix.size()) return false;
    return ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
                    constexpr std::string_view kHex = "0123456789abcdef";
                    const auto byte = static_cast<unsigned char>(c);
                    out += "\\u{";
                    if (byte >= 0x10) out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                    out += "}";
                } else {
                    out += c;
                }
        }
    }
    out += "\"";
    return out;
}

// Makes control characters visible and leaves other characters as they are. With LineFeeds::Keep,
// tabs and line feeds pass through, while a carriage return is still escaped.
std::string visible_controls(std::string_view text, LineFeeds line_feeds) {
    const bool keep = line_feeds == LineFeeds::Keep;
    // Decoding first separates real C1 characters from stray bytes: a lone 0x9b becomes U+FFFD,
    // whereas the sequence C2 9B is U+009B and gets escaped.
    const std::string decoded = from_utf8_lossy(text);
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t at = 0; at < decoded.size();) {
        const char32_t c = next_char(decoded, at);
        if ((keep && (c == U'\t' || c == U'\n')) || (c >= 0x20 && c < 0x7f) || c > 0x9f) {
            append_utf8(out, c);
        } else {
            // "\x1b" for C0 and DEL, "\u009b" for C1; the fuzz targets build
            // this file without the formatting library.
            constexpr std::string_view kHex = "0123456789abcdef";
            const int digits = c < 0x80 ? 2 : 4;
            out += c < 0x80 ? "\\x" : "\\u";
            // Writes the digits from the highest down. For 0x1b the shifts are 4 and 0, giving '1'
            // and 'b'; a C1 character starts at 12 and gets four digits.
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
                out.push_back(kHex[(c >> shift) & 0xf]);
        }
    }
    return out;
}

}  // namespace sorvanel::core::text
