/*
 * Checks how text is taken out of Word documents, at two levels. The first tests hand XML strings
 * straight to extract_xml_text, so its rules show without an archive around them. The later ones
 * build zip archives in memory, write them to a scratch folder and read them back through
 * read_docx_text or read_document. Refusals mostly pass through invalid_input_of, which turns the
 * exception into its message so that a test can compare exact wording. extract_xml_text and
 * read_docx_text leave two line feeds after each paragraph, while the texts expected from
 * read_document end without them.
 */
#include "zip_builder.hpp"

#include "sorvanel/documents/reader.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

namespace reader = sorvanel::documents::reader;
using sorvanel::core::CoreError;
using sorvanel::core::ErrorKind;
using sorvanel::documents::testing::deflate_repeated;
using sorvanel::documents::testing::document_element;
using sorvanel::documents::testing::document_xml;
using sorvanel::documents::testing::ZipBuilder;
using sorvanel::documents::testing::ZipEntry;
using sorvanel::test_support::ScratchFolder;

// The text goes in unescaped, which lets a case pass references, CDATA sections or comments as
// real markup. A literal & or < must therefore be written as a reference by the caller.
std::string wt(std::string_view text) { return "<w:r><w:t>" + std::string(text) + "</w:t></w:r>"; }
// Takes finished markup, not plain text, so runs and bare elements can be mixed inside one
// paragraph. In the expected texts its end tag is what adds the two line feeds.
std::string para(std::string_view runs) { return "<w:p>" + std::string(runs) + "</w:p>"; }

// The error message `f` throws (kind InvalidInput), or "" when it does not throw.
template <class F>
std::string invalid_input_of(F&& f) {
    try {
        f();
    } catch (const CoreError& e) {
        // EXPECT_EQ does not leave the function, so an error of another kind fails the test and
        // its message is still returned for comparison. Exceptions that are not a CoreError pass
        // through to the test.
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << e.what();
        return e.message();
    }
    // Callers compare with a non-empty message or a non-empty opening, so a call that wrongly
    // succeeds fails their check as well.
    return "";
}

// Each body is wrapped by document_xml before it is read. The last paragraph gets its two line
// feeds like the others, so "a" and "b" give "a\n\nb\n\n". A self-closing break becomes a line
// feed and a self-closing tab a tab character, but the same elements written as a start and end
// pair give one blank each. In "a\r\nb\rc" the CR LF pair counts as one line end, not two.
TEST(ExtractXmlText, FollowsTheWordTextRules) {
    struct Case {
        const char* name;
        std::string body;
        std::string text;
    } cases[] = {
        {"two paragraphs", para(wt("a")) + para(wt("b")), "a\n\nb\n\n"},
        {"self-closing break and tab", para("<w:r><w:t>x</w:t><w:br/><w:tab/><w:t>y</w:t></w:r>"),
         "x\n\ty\n\n"},
        {"open break and tab add a blank", para("<w:r><w:br></w:br><w:tab></w:tab></w:r>"),
         "  \n\n"},
        {"predefined and character references", para(wt("&amp;&lt;&gt;&apos;&quot;&#65;&#x42;")),
         "&<>'\"AB\n\n"},
        {"text outside t elements is ignored",
         para("<w:r><w:instrText>PAGE &amp; more</w:instrText></w:r>" + wt("kept")), "kept\n\n"},
        {"any prefix, or none, names a t element",
         para("<x:t xmlns:x=\"urn:x\">one</x:t><t>two</t><q:t>three</q:t>"), "onetwothree\n\n"},
        {"spaces kept as they are", para(wt("  a  b  ")), "  a  b  \n\n"},
        {"line ends inside text become line feeds", para(wt("a\r\nb\rc")), "a\nb\nc\n\n"},
        {"CDATA and comments add nothing", para(wt("a<![CDATA[b]]><!-- c -->d")), "ad\n\n"},
        {"a body without paragraphs", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader::extract_xml_text(document_xml(c.body)), c.text);
    }
    // The three bytes EF BB BF are the UTF-8 byte order mark. It stands before the XML declaration
    // and must be skipped without making the XML malformed or reaching the text.
    EXPECT_EQ(reader::extract_xml_text("\xEF\xBB\xBF" + document_xml(para(wt("bom")))), "bom\n\n");
}

TEST(ExtractXmlText, ReportsBadReferencesAndMalformedXmlWithTheirTexts) {
    const std::string char_ref = "this document has an unreadable character reference: ";
    struct Case {
        const char* name;
        std::string xml;
        // Left empty where only the common opening of the malformed-XML message is checked. The
        // rest of such a message is detail that this table does not pin down.
        std::string message;
    } cases[] = {
        {"reference to zero", document_xml(para(wt("&#0;"))), char_ref + "the number is zero"},
        {"surrogate", document_xml(para(wt("&#xD800;"))), char_ref + "U+D800 is a surrogate"},
        {"beyond Unicode", document_xml(para(wt("&#x110000;"))),
         char_ref + "the number is larger than U+10FFFF"},
        {"a sign", document_xml(para(wt("&#-5;"))),
         char_ref + "the decimal number is missing or has an invalid digit"},
        {"a wrong hexadecimal digit", document_xml(para(wt("&#xZZ;"))),
         char_ref + "the hexadecimal number is missing or has an invalid digit"},
        {"cut inside an element",
         R"(<?xml version="1.0"?><w:document xmlns:w="urn:w"><w:p><w:t>abc)",
         "this document's XML ends with an unclosed tag"},
        {"mismatched end tag", document_xml("<w:p><w:r></w:p></w:r>"), ""},
        {"not XML at all", "just words", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extracted text is dropped because only the refusal matters. A case that is read
        // without an error yields "" here and fails in both branches below.
        const std::string message = invalid_input_of([&] { reader::extract_xml_text(c.xml); });
        if (c.message.empty())
            EXPECT_TRUE(message.starts_with("this document's XML is malformed: ")) << message;
        else
            EXPECT_EQ(message, c.message);
    }
}

// An unknown name is dropped silently, unlike a bad character number, which refuses the whole
// document. In "a&nbsp;b&amp;c" the first reference vanishes and the second becomes &, which gives
// "ab&c".
TEST(ExtractXmlText, NamedEntitiesOtherThanThePredefinedOnesAddNothing) {
    EXPECT_EQ(reader::extract_xml_text(document_xml(para(wt("a&nbsp;b&amp;c")))), "ab&c\n\n");
    // Outside text elements a reference adds nothing either.
    EXPECT_EQ(reader::extract_xml_text(document_xml(para("&#65;&copy;" + wt("x")))), "x\n\n");
}

TEST(ExtractXmlText, ReadsTenThousandNestedElementsAndRefusesOneMore) {
    // The depth includes the innermost t element, so depth - 1 elements are wrapped around it:
    // 10'000 means 9,999 a elements and one t. The depth must be at least 1, since 0 - 1 would
    // wrap around to a huge unsigned count. No document_xml is used, as its own elements would add
    // to the depth.
    const auto nested = [](std::size_t depth) {
        std::string xml;
        for (std::size_t i = 0; i < depth - 1; ++i) xml += "<a>";
        xml += "<t>deep</t>";
        for (std::size_t i = 0; i < depth - 1; ++i) xml += "</a>";
        return xml;
    };
    // The text has no line feeds after it because no paragraph encloses the t element.
    EXPECT_EQ(reader::extract_xml_text(nested(10'000)), "deep");
    EXPECT_EQ(invalid_input_of([&] { reader::extract_xml_text(nested(10'001)); }),
              "this document is nested too deeply to read");
}

// Entities a document declares are never expanded and never fetched: a
// "billion laughs" document ends at once, and a file outside the document
// never reaches the text.
TEST(ExtractXmlText, NeitherExpandsNorFetchesDeclaredEntities) {
    // Each level refers ten times to the level below, so l12 would expand to 10 to the power of 12
    // copies of "ha", about two terabytes of text.
    std::string laughs = "<!DOCTYPE w:document [<!ENTITY l0 \"ha\">";
    for (int i = 1; i <= 12; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string ten;
            // For i = 1 this writes "&l0;" ten times, so a level refers only to one that is
            // already declared.
            for (int k = 0; k < 10; ++k) ten += "&l" + std::to_string(i - 1) + ";";
            return ten;
        }() + "\">";
    laughs += "]>";
    const std::string bomb = laughs + document_element(para(wt("a&l12;b")));
    const std::string external =
        "<!DOCTYPE w:document [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" +
        document_element(para(wt("a&x;b")));
    for (const auto& xml : {bomb, external}) {
        const auto started = std::chrono::steady_clock::now();
        try {
            // Two outcomes pass: the reference is dropped, leaving "ab", or the document is
            // refused as malformed. Text that came from the entity fails the comparison.
            EXPECT_EQ(reader::extract_xml_text(xml), "ab\n\n");
        } catch (const CoreError& e) {
            EXPECT_TRUE(e.message().starts_with("this document's XML is malformed: ")) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

// GoogleTest builds a new fixture for each test, so tests do not share a scratch folder. Within
// one test the archives are all written to doc.docx, the name the expected messages carry.
class Docx : public ::testing::Test {
protected:
    ScratchFolder scratch{"docx"};
    std::string read(const ZipBuilder& zip) {
        // The display name is passed apart from the path, and the expected messages contain only
        // that name, not the scratch folder.
        return reader::read_docx_text(scratch.write("doc.docx", zip.bytes()), "doc.docx");
    }
    std::string error_of(const ZipBuilder& zip) {
        return invalid_input_of([&] { read(zip); });
    }
};

TEST_F(Docx, ReadsWhatPythonDocxWrites) {
    namespace ts = sorvanel::test_support;
    // This goes through read_document, which picks the format as well as the text, so the expected
    // text has no line feeds at its end.
    auto doc = reader::read_document(ts::document_fixture("plain.docx"));
    EXPECT_EQ(doc.format, reader::DocumentFormat::Docx);
    EXPECT_EQ(doc.text, "First paragraph\n\nleft\tright\nbelow");
    doc = reader::read_document(ts::document_fixture("special.docx"));
    EXPECT_EQ(doc.text,
              "Fish & chips <cheap> \"quoted\"\n\nGr\u00fc\u00dfe \u00e9t\u00e9 \u4f60\u597d");
}

TEST_F(Docx, AcceptsTheEntryAndSizeLimitsExactly) {
    const std::string xml = document_xml(para(wt("ok")));
    ZipBuilder at_limit;
    at_limit.add("word/document.xml", xml);
    // Counting from 1 adds 1,999 empty entries to the document itself, which makes exactly 2,000.
    // The same builder then takes one more entry to cross the limit.
    for (int i = 1; i < 2000; ++i) at_limit.add("e" + std::to_string(i), "");
    EXPECT_EQ(read(at_limit), "ok\n\n");
    at_limit.add("one-more", "");
    EXPECT_EQ(error_of(at_limit), "doc.docx contains 2001 entries, which is not a document");

    // Declared sizes add up to exactly 256 MiB; nothing is expanded to check them.
    const std::uint32_t rest = 268'435'456u - static_cast<std::uint32_t>(xml.size());
    // The limit is 268,435,456 bytes, and rest is what the XML leaves of it. Splitting it into
    // rest / 2 and rest - rest / 2 loses nothing when rest is odd: 5 would become 2 and 3. Both
    // entries hold a single "x", so only their declared sizes are large.
    ZipBuilder declared;
    declared.add("word/document.xml", xml)
        .add(ZipEntry{"a.bin", "x", false, rest / 2})
        .add(ZipEntry{"b.bin", "x", false, rest - rest / 2});
    EXPECT_EQ(read(declared), "ok\n\n");
    // One byte more than before, 268,435,457 in all, is refused. The message still says 256 MB
    // because the figure is given in whole units.
    ZipBuilder over;
    over.add("word/document.xml", xml)
        .add(ZipEntry{"a.bin", "x", false, rest / 2})
        .add(ZipEntry{"b.bin", "x", false, rest - rest / 2 + 1});
    EXPECT_EQ(error_of(over),
              "doc.docx declares 256 MB of content, which Sorvanel will not expand");
}

TEST_F(Docx, RefusesArchivesThatAreNotWordDocuments) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"another kind of zip", ZipBuilder().add("mimetype", "application/epub+zip").bytes(),
         "doc.docx has no word/document.xml, so it is not a Word document"},
        {"name differs in case",
         ZipBuilder().add("Word/Document.xml", document_xml(para(wt("x")))).bytes(),
         "doc.docx has no word/document.xml, so it is not a Word document"},
        {"invalid UTF-8 in the XML", ZipBuilder().add("word/document.xml", "<a>\xff</a>").bytes(),
         "doc.docx holds unreadable XML: stream did not contain valid UTF-8"},
    };
    // Entry names are matched by exact case, and the byte FF cannot occur in UTF-8, so that case
    // fails before the XML is parsed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(invalid_input_of([&] {
                      reader::read_docx_text(scratch.write("doc.docx", c.bytes), "doc.docx");
                  }),
                  c.message);
    }
    const std::string not_zip = invalid_input_of(
        [&] { reader::read_docx_text(scratch.write("doc.docx", "plain words"), "doc.docx"); });
    EXPECT_TRUE(not_zip.starts_with("doc.docx is not a readable .docx file: ")) << not_zip;
    // A missing file is an Io error, so invalid_input_of, which expects InvalidInput, cannot be
    // used here. ADD_FAILURE catches the case where nothing is thrown.
    try {
        reader::read_docx_text(scratch / "missing.docx", "missing.docx");
        ADD_FAILURE();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.message(), "cannot open missing.docx: No such file or directory (os error 2)");
    }
}

// A bomb that tells the truth about its size is refused before anything is
// expanded; one that lies is read through the cap and fails its checks.
TEST_F(Docx, ZipBombsAreRefusedInBoundedTimeAndMemory) {
    // 300 MiB of blanks inside one text element, a few hundred KiB packed.
    const auto bomb =
        deflate_repeated(R"(<?xml version="1.0"?><w:document xmlns:w="urn:w"><w:p><w:t>)", " ",
                         300u << 20, "</w:t></w:p></w:document>");
    // The clock starts after the archive content is packed, so the bound covers only the two
    // reads. 300u << 20 is 314,572,800 blanks, above the 256 MiB limit on declared sizes, so the
    // first read stops at the declaration.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(ZipBuilder().add("word/document.xml", bomb)),
              "doc.docx declares 300 MB of content, which Sorvanel will not expand");

    // Declaring 1,000 bytes, it is counted as it expands and stopped at
    // the inflated bound, and said to be too large, not malformed.
    EXPECT_EQ(error_of(ZipBuilder().add("word/document.xml", bomb, 1000)),
              "doc.docx: the document is larger than Sorvanel reads (its text expands to more "
              "than 64 MiB)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// Once the text gathered is more than a document keeps, the rest of the XML
// is not walked: what follows (here an element never closed) is not read.
TEST_F(Docx, StopsReadingOnceTheKeptTextIsFull) {
    // One paragraph is 133 bytes of XML holding 100 characters of text. 45,000 of them make 4.5
    // million characters but only about 6 MB of XML, far below the 64 MiB bound, so it is the
    // limit on kept text that has to stop the walk.
    const std::string paragraph = "<w:p><w:r><w:t>" + std::string(99, 'x') + " </w:t></w:r></w:p>";
    const auto body =
        deflate_repeated(R"(<?xml version="1.0"?><w:document xmlns:w="urn:w"><w:body>)", paragraph,
                         45'000, "<w:p><w:r><w:t>never closed");
    const auto path =
        scratch.write("big.docx", ZipBuilder().add("word/document.xml", body).bytes());
    // If the walk went on to the end, the unclosed paragraph would make this call throw in place
    // of returning a truncated document.
    const auto doc = reader::read_document(path);
    EXPECT_TRUE(doc.truncated);
    EXPECT_EQ(doc.characters, reader::kMaxCharacters);
}

// Both entries are complete documents, so picking the wrong one would raise no error and show only
// in the text.
TEST_F(Docx, OfADuplicatedEntryTheFirstIsRead) {
    ZipBuilder twice;
    twice.add("word/document.xml", document_xml(para(wt("first"))))
        .add("word/document.xml", document_xml(para(wt("second"))));
    EXPECT_EQ(read(twice), "first\n\n");
}

}  // namespace
