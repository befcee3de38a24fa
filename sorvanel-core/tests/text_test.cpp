/*
 * Pins down the text and path helpers by fixed examples. The text half trims, counts, splits,
 * lower-cases, decodes and quotes UTF-8 held in byte strings; its inputs mix characters of one to
 * four bytes, so code that works on bytes instead of scalar values gives other results. The path
 * half takes one string apart into name, extension and parent.
 */
#include "sorvanel/core/text.hpp"

#include "sorvanel/core/path.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace text = sorvanel::core::text;
namespace path = sorvanel::core::path;

TEST(Text, TrimsUnicodeWhiteSpaceButNotOtherMarks) {
    // U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator.
    EXPECT_EQ(text::trim("\u00A0\u3000 hi \u2028\t"), "hi");
    // U+200B zero width space is not White_Space and stays.
    EXPECT_EQ(text::trim("\u200Bhi"), "\u200Bhi");
    EXPECT_EQ(text::trim(" \n "), "");
    EXPECT_EQ(text::trim_start("  a "), "a ");
    EXPECT_EQ(text::trim_end("  a \u0085"), "  a");
}

TEST(Text, CountsScalarValuesNotBytes) {
    EXPECT_EQ(text::char_count("héllo"), 5u);
    // "e" + combining acute accent is two scalar values.
    EXPECT_EQ(text::char_count("e\u0301"), 2u);
    EXPECT_EQ(text::char_count("😀"), 1u);
    // The limit counts scalar values: "a" and the four-byte emoji make two, so five bytes come
    // back. A cut after two bytes would split the emoji.
    EXPECT_EQ(text::take_chars("a😀bc", 2), "a😀");
    EXPECT_EQ(text::take_chars("ab", 5), "ab");
}

TEST(Text, SplitsWordsOnAnyWhiteSpace) {
    const auto words = text::split_words("  one\u00A0two\n\nthree ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "one");
    EXPECT_EQ(words[1], "two");
    EXPECT_EQ(words[2], "three");
    EXPECT_TRUE(text::split_words(" \t").empty());
}

TEST(Text, SplitsLinesAtLineFeedsOnly) {
    using Lines = std::vector<std::string_view>;
    // A carriage return stays on its line and the empty line between two feeds is kept, but a
    // final feed ends the last line without opening an empty one.
    EXPECT_EQ(text::split_lines("a\r\n\nb\n"), (Lines{"a\r", "", "b"}));
    EXPECT_EQ(text::split_lines("one"), (Lines{"one"}));
    EXPECT_TRUE(text::split_lines("").empty());
}

TEST(Text, LowerCasesFully) {
    EXPECT_EQ(text::to_lower("ÄÖÜ ABC"), "äöü abc");
    EXPECT_EQ(text::to_lower("İ"), "i\u0307");  // full mapping, not the single-character one
    EXPECT_EQ(text::to_lower("ΣΑΣ"), "σας");    // final sigma
}

TEST(Text, Utf8ValidationAndLossyDecoding) {
    EXPECT_TRUE(text::is_valid_utf8("plain ü"));
    EXPECT_FALSE(text::is_valid_utf8("\xC3"));
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
    // The literal is in two pieces because a hex escape takes every hex digit that follows;
    // joined, the "b" would become part of the escape.
    EXPECT_EQ(text::from_utf8_lossy("a\xFF"
                                    "b"),
              "a\uFFFDb");
    EXPECT_EQ(text::from_utf8_lossy("\xF0\x9F\x98"), "\uFFFD");  // one truncated sequence, one mark
    EXPECT_EQ(text::from_u32(text::to_u32("aé😀")), "aé😀");
}

// A null expectation means the helper returns no value, while "" means a value that is present and
// empty: "name." has an empty extension, ".bashrc" has none.
struct PathCase {
    const char* input;
    const char* name;  // nullptr: none
    const char* ext;
    const char* parent;
};

TEST(Path, PiecesFollowComponentRules) {
    // A bare name has the empty parent, while "/" and "" have none. "a/.." has a parent but no
    // name. Doubled slashes and "." components drop out of the parent, so "a//b/./c" gives "a/b".
    const PathCase cases[] = {
        {"/a/b/model.gguf", "model.gguf", "gguf", "/a/b"},
        {"/a/b/", "b", nullptr, "/a"},
        {"dir/.bashrc", ".bashrc", nullptr, "dir"},
        {"archive.tar.gz", "archive.tar.gz", "gz", ""},
        {"name.", "name.", "", ""},
        {"/", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
        {"a/..", nullptr, nullptr, "a"},
        {"/x", "x", nullptr, "/"},
        {"a//b/./c", "c", nullptr, "a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto name = path::file_name(c.input);
        const auto ext = path::extension(c.input);
        const auto parent = path::parent(c.input);
        EXPECT_EQ(name.has_value(), c.name != nullptr);
        // EXPECT_EQ does not stop the test, so after a mismatch in presence this guard keeps an
        // empty optional or a null pointer from being read.
        if (name && c.name) {
            EXPECT_EQ(*name, c.name);
        }
        EXPECT_EQ(ext.has_value(), c.ext != nullptr);
        if (ext && c.ext) {
            EXPECT_EQ(*ext, c.ext);
        }
        EXPECT_EQ(parent.has_value(), c.parent != nullptr);
        if (parent && c.parent) {
            EXPECT_EQ(*parent, c.parent);
        }
    }
    EXPECT_EQ(path::file_stem("x/.hidden").value(), ".hidden");
    EXPECT_EQ(path::file_stem("x/a.b.c").value(), "a.b");
    EXPECT_EQ(path::join("/root", "models"), "/root/models");
    // An absolute second path replaces the first instead of being appended.
    EXPECT_EQ(path::join("/root/", "/abs"), "/abs");
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(sorvanel::core::text::debug_quoted("a \"b\" \\ c\n\t\x01"),
              "\"a \\\"b\\\" \\\\ c\\n\\t\\u{1}\"");
    EXPECT_EQ(sorvanel::core::text::debug_quoted(""), "\"\"");
}
