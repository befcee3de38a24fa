/*
 * Checks how a path becomes document text: the extension picks the format, the file's type and
 * size are checked, the bytes are decoded as UTF-8, and the text is normalised, counted and cut at
 * a character limit. The separate steps are tested first with tables of cases, then read_document
 * as a whole on files in a scratch folder. Failures go through expect_error, which compares the
 * full message, so rewording an error breaks these tests. The last tests add special files, a file
 * that grows during the read and two readers at once; they need a POSIX system with mkfifo, /dev
 * and /proc.
 */
#include "sorvanel/documents/reader.hpp"

#include "sorvanel/core/text.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace reader = sorvanel::documents::reader;
using reader::DocumentFormat;
using sorvanel::core::CoreError;
using sorvanel::core::ErrorKind;
using sorvanel::test_support::ScratchFolder;
using namespace std::string_literals;

// The error `f` throws, checked for its kind and exact message.
template <class F>
void expect_error(F&& f, ErrorKind kind, const std::string& message) {
    // An exception of another type is not caught here; it leaves the helper and fails the test
    // through the framework.
    try {
        f();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const CoreError& e) {
        // Both checks are non-fatal, so one failure reports a wrong kind and a wrong message
        // together.
        EXPECT_EQ(e.kind(), kind) << e.what();
        EXPECT_EQ(e.message(), message);
    }
}

TEST(FormatFromExtension, ChoosesByTheLowerCasedExtensionAlone) {
    // No file is created for these rows: the path alone decides. A dot in a folder name does not
    // count, so dir.pdf/inner.txt is plain text, while a trailing slash is ignored, so
    // trailing.md/ is Markdown.
    struct Case {
        const char* path;
        DocumentFormat format;
    } cases[] = {
        {"notes.txt", DocumentFormat::PlainText},
        {"NOTES.TXT", DocumentFormat::PlainText},
        {"a/b.text", DocumentFormat::PlainText},
        {"x.log", DocumentFormat::PlainText},
        {"x.CSV", DocumentFormat::PlainText},
        {"r.md", DocumentFormat::Markdown},
        {"r.mdown", DocumentFormat::Markdown},
        {"r.Markdown", DocumentFormat::Markdown},
        {"w.docx", DocumentFormat::Docx},
        {"p.PDF", DocumentFormat::Pdf},
        {"dir.pdf/inner.txt", DocumentFormat::PlainText},
        {"trailing.md/", DocumentFormat::Markdown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(reader::format_from_extension(c.path), c.format);
    }
}

TEST(FormatFromExtension, RefusesMissingAndUnknownExtensionsWithTheirTexts) {
    // Shared by the rows where no usable extension is found: a leading dot belongs to the name, a
    // final dot has nothing after it, and an extension that is not valid UTF-8 could not be
    // printed in a message.
    const std::string none = "this file has no extension, so Sorvanel cannot tell what it is";
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {"README", none},
        {".bashrc", none},
        {"name.", none},
        {"a/..", none},
        {"", none},
        {std::string("bad.\xff\xfe"), none},
        {"Photo.JPG", ".jpg is not a format Sorvanel reads. It reads .txt, .md, .docx and .pdf."},
        {"archive.tar.gz",
         ".gz is not a format Sorvanel reads. It reads .txt, .md, .docx and .pdf."},
        {"x.\xC3\x89T\xC3\x89",
         ".\xC3\x89t\xC3\x89 is not a format Sorvanel reads. It reads .txt, .md, .docx and .pdf."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_error([&] { reader::format_from_extension(c.path); }, ErrorKind::Unsupported,
                     c.message);
    }
    // The extension is judged before the file is touched.
    expect_error([] { reader::read_document("/no/such/folder/missing.exe"); },
                 ErrorKind::Unsupported,
                 ".exe is not a format Sorvanel reads. It reads .txt, .md, .docx and .pdf.");
}

TEST(CheckFileSize, AcceptsOneByteTo64MiBAndNamesTheFileOtherwise) {
    EXPECT_NO_THROW(reader::check_file_size(1, "a.txt"));
    // The limit itself is allowed: 64 * 1024 * 1024 is 67,108,864.
    EXPECT_NO_THROW(reader::check_file_size(67'108'864, "a.txt"));
    expect_error([] { reader::check_file_size(0, "a.txt"); }, ErrorKind::InvalidInput,
                 "a.txt is empty");
    // One byte over the limit is still 64 in whole megabytes, and "64 MB, up to 64 MB" would
    // contradict itself, so this message counts in bytes. At 65 * 1,048,576 = 68,157,440 the
    // megabyte figures differ and are used.
    expect_error([] { reader::check_file_size(67'108'865, "a.txt"); }, ErrorKind::InvalidInput,
                 "a.txt is 67108865 bytes, and Sorvanel opens files up to 67108864 bytes");
    expect_error([] { reader::check_file_size(68'157'440, "a.txt"); }, ErrorKind::InvalidInput,
                 "a.txt is 65 MB, and Sorvanel opens files up to 64 MB");
    // The largest value guards against overflow and rounding up: 2^64 - 1 divided by 2^20 is just
    // under 17,592,186,044,416 and is rounded down.
    expect_error([] { reader::check_file_size(UINT64_MAX, "a.txt"); }, ErrorKind::InvalidInput,
                 "a.txt is 17592186044415 MB, and Sorvanel opens files up to 64 MB");
}

TEST(NormalizeText, FoldsBlankLinesAndTrimsLinesAndTheWhole) {
    // Lines are trimmed at their end, not at their start: in the first row b keeps its two spaces,
    // and the two blank lines above it become one. Trimming the whole text afterwards is what
    // removes the indentation of x in the second row.
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        {"crlf lines", "a \r\n\r\n\r\n  b  \r\nc", "a\n\n  b\nc"},
        {"leading blank lines and indentation", "\n\n   x", "x"},
        {"lone carriage return stays inside a line", "a\rb\n", "a\rb"},
        {"unicode white space at line ends", "a\u00a0\u3000\nb\u2029", "a\nb"},
        {"byte-order mark is not white space", "\uFEFFa", "\uFEFFa"},
        {"only blanks", " \n\t\n  ", ""},
        {"empty", "", ""},
        {"runs of blank lines become one", "a\n \n\t\n\nb\n\n", "a\n\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader::normalize_text(c.input), c.output);
    }
}

TEST(DisplayName, IsTheLastComponentWhenItIsUnicode) {
    EXPECT_EQ(reader::display_name("/home/ann/report.txt"), "report.txt");
    EXPECT_EQ(reader::display_name("/home/ann/folder.md/"), "folder.md");
    EXPECT_EQ(reader::display_name(std::string("/tmp/\xff.txt")), "this file");
    EXPECT_EQ(reader::display_name("/tmp/.."), "this file");
}

// The framework builds a new fixture for each test, so each one works in its own ScratchFolder.
class ReadDocument : public ::testing::Test {
protected:
    ScratchFolder scratch{"reader"};
    // The bytes come as a string_view, which carries its length, so content with NUL bytes reaches
    // the file whole.
    reader::DocumentText read(std::string_view name, std::string_view bytes) {
        return reader::read_document(scratch.write(name, bytes));
    }
};

TEST_F(ReadDocument, DecodesTextAsUtf8AndCountsCharactersAndWords) {
    // Characters are code points after decoding, not bytes. Each invalid byte becomes one U+FFFD:
    // "a\xff\xfe b" gives a, two replacements, a space and b, so 5 characters and 2 words. In the
    // UTF-16 row the s suffix keeps the NUL bytes, and with no white space between them the 6
    // characters form one word.
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
        std::uint64_t characters;
        std::uint64_t words;
    } cases[] = {
        {"plain ASCII", "a  b\n\nc", "a  b\n\nc", 7, 3},
        {"UTF-8 byte-order mark is kept and counted", "\xEF\xBB\xBFhi", "\uFEFFhi", 3, 1},
        {"invalid bytes become U+FFFD", "a\xff\xfe b", "a\uFFFD\uFFFD b", 5, 2},
        {"UTF-16 is taken as UTF-8 bytes", "\xFF\xFEh\0i\0"s, "\uFFFD\uFFFDh\0i\0"s, 6, 1},
        {"a lone punctuation mark is a word", "one - two", "one - two", 9, 3},
        {"non-ASCII characters", "Gr\u00fc\u00dfe \u4f60\u597d", "Gr\u00fc\u00dfe \u4f60\u597d", 8,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = read("note.txt", c.bytes);
        EXPECT_EQ(doc.text, c.text);
        EXPECT_EQ(doc.characters, c.characters);
        EXPECT_EQ(doc.words, c.words);
        EXPECT_FALSE(doc.truncated);
        EXPECT_EQ(doc.format, DocumentFormat::PlainText);
    }
    EXPECT_EQ(read("readme.md", "# Title\n").format, DocumentFormat::Markdown);
}

TEST_F(ReadDocument, RefusesEmptyAndBlankFilesWithTheirTexts) {
    // An empty file is refused by its size. The next file has bytes but is blank once normalised,
    // so it gets the other message, about text that could not be read.
    expect_error([&] { read("empty.txt", ""); }, ErrorKind::InvalidInput, "empty.txt is empty");
    expect_error([&] { read("blank.txt", "  \r\n\t\n \u3000"); }, ErrorKind::InvalidInput,
                 "no text could be read from blank.txt. A scanned document needs optical "
                 "character recognition, which Sorvanel does not do.");
    // Called directly, because the read helper would create the file first.
    expect_error([&] { reader::read_document(scratch / "absent.txt"); }, ErrorKind::Io,
                 "cannot read absent.txt: No such file or directory (os error 2)");
}

TEST_F(ReadDocument, CutsAfterTwoMillionCharactersWithoutSplittingOne) {
    // 2,000,000 characters, the last one of three bytes: kept whole.
    std::string exact(1'999'999, 'a');
    // The text is now 2,000,000 characters but 2,000,002 bytes, so a limit counted in bytes would
    // cut it.
    exact += "\u20ac";
    auto doc = read("exact.txt", exact);
    EXPECT_FALSE(doc.truncated);
    EXPECT_EQ(doc.characters, 2'000'000u);

    // One more character, and trailing blank lines that normalisation drops
    // before the count: the cut keeps the first 2,000,000.
    doc = read("over.txt", exact + "\u00e9\n\n\n");
    EXPECT_TRUE(doc.truncated);
    EXPECT_EQ(doc.characters, 2'000'000u);
    EXPECT_TRUE(doc.text.ends_with("\u20ac"));
    // A cut inside a multi-byte character would leave an incomplete sequence at the end and fail
    // here.
    EXPECT_TRUE(sorvanel::core::text::is_valid_utf8(doc.text));
}

TEST_F(ReadDocument, ReadsA64MiBFileAndRefusesOneByteMore) {
    std::string big;
    big.resize(reader::kMaxFileBytes, 'x');
    // Makes lines of 79 letters and a line break, so that normalisation has many lines to work
    // through instead of a single huge one.
    for (std::size_t i = 79; i < big.size(); i += 80) big[i] = '\n';
    const auto doc = read("big.txt", big);
    // The size limit and the character limit are separate: this file is small enough to open, but
    // its text is far longer than 2,000,000 characters.
    EXPECT_TRUE(doc.truncated);
    big += 'x';
    expect_error([&] { read("bigger.txt", big); }, ErrorKind::InvalidInput,
                 "bigger.txt is 67108865 bytes, and Sorvanel opens files up to 67108864 bytes");
}

// Paths that are not ordinary files, each answered at once with the
// readers' own error, never by waiting on a writer or reading without end.
TEST_F(ReadDocument, AnswersFifosDevicesAndPseudoFilesAtOnce) {
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait
    // forever.
    const fs::path fifo = scratch / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The links give the devices names with a supported extension. Without that, the extension
    // check would refuse them and the check of the file type would never be reached.
    fs::create_symlink("/dev/zero", scratch / "zero.txt");
    fs::create_symlink("/dev/urandom", scratch / "random.md");
    fs::create_symlink("/proc/self/maps", scratch / "maps.txt");  // size 0, content all the same
    fs::create_directory(scratch / "folder.txt");
    const auto started = std::chrono::steady_clock::now();
    // maps.txt differs from the others: /proc/self/maps counts as a regular file, so it passes the
    // type check and is refused for its reported size of 0.
    struct Case {
        const char* name;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {"pipe.txt", ErrorKind::Io, "cannot read pipe.txt: it is not a regular file"},
        {"zero.txt", ErrorKind::Io, "cannot read zero.txt: it is not a regular file"},
        {"random.md", ErrorKind::Io, "cannot read random.md: it is not a regular file"},
        {"folder.txt", ErrorKind::Io, "cannot read folder.txt: it is not a regular file"},
        {"maps.txt", ErrorKind::InvalidInput, "maps.txt is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { reader::read_document(scratch / c.name); }, c.kind, c.message);
    }
    // A wide bound that catches slow answers. A read that never returned would hang before this
    // line.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The length 12 is given because a string built from the bare literal would end at the NUL.
    // The same path passed to the system as a C string would name /tmp/a, another file.
    expect_error([&] { reader::read_document(std::string("/tmp/a\0b.txt", 12)); }, ErrorKind::Io,
                 "cannot read a\0b.txt: the path holds a NUL character"s);
}

TEST_F(ReadDocument, StopsReadingAFileThatKeepsGrowing) {
    const fs::path path = scratch.write("growing.log", "start\n");
    std::atomic<bool> stop{false};
    // Appends 1 MiB at a time and flushes, so the size on disk keeps growing until stop is set.
    std::thread writer([&] {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        const std::string chunk(1 << 20, 'g');
        while (!stop) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())).flush();
    });
    // Waits for the size on disk, not for a time, so the steps below do not depend on the speed of
    // the machine.
    const auto wait_for_size = [&](std::uintmax_t size) {
        while (fs::file_size(path) < size) std::this_thread::yield();
    };
    // Read while it grows: whatever the writer does, the read ends, either
    // with what was there or with the size refusal once the file passed it.
    wait_for_size(reader::kMaxFileBytes / 2);
    // Both outcomes are right here, because the file may pass the limit before or during the read.
    try {
        EXPECT_LE(reader::read_document(path).characters, reader::kMaxCharacters);
    } catch (const CoreError& e) {
        // Just the fixed parts of the message are compared; the size in between depends on the
        // moment of the read.
        EXPECT_TRUE(e.message().starts_with("growing.log is ")) << e.message();
        EXPECT_TRUE(e.message().find(", and Sorvanel opens files up to ") != std::string::npos)
            << e.message();
    }
    // The writer only appends, so from here on the file stays over the limit and a refusal is the
    // one right answer.
    wait_for_size(reader::kMaxFileBytes + 1);
    try {
        reader::read_document(path);
        ADD_FAILURE() << "a file past the limit was read";
    } catch (const CoreError& e) {
        EXPECT_TRUE(e.message().find(", and Sorvanel opens files up to ") != std::string::npos)
            << e.message();
    }
    // Has to come before join, since the writer loops until it sees the flag.
    stop = true;
    writer.join();
}

TEST_F(ReadDocument, TwoReadersAtOnceDoNotAffectEachOther) {
    const auto a = scratch.write("a.txt", std::string(500'000, 'a'));
    const auto b = scratch.write("b.md", std::string(500'000, 'b'));
    std::string text_a, text_b;
    // This thread writes text_b and the main thread writes text_a. Neither string is compared
    // before join, so no lock is needed.
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) text_b = reader::read_document(b).text;
    });
    // Twenty reads on each side give the two threads many chances to overlap.
    for (int i = 0; i < 20; ++i) text_a = reader::read_document(a).text;
    other.join();
    // Each file repeats a single letter, so one character from the other file would show.
    EXPECT_EQ(text_a, std::string(500'000, 'a'));
    EXPECT_EQ(text_b, std::string(500'000, 'b'));
}

}  // namespace
