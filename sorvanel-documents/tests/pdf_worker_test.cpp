/*
 * Runs PDF reading end to end, mostly through a separate worker process. The first tests launch
 * this test binary as its own worker on fixture files and check page texts, page order, the
 * recorded executable and the use of an open descriptor. FakeWorker then replaces the worker with
 * small shell scripts to produce crashes, missing replies and hangs, and compares the resulting
 * Failure and log warnings. The last test feeds a real worker a PDF that unpacks to hundreds of
 * megabytes under tight limits. The recorded executable is state of the whole process, so the test
 * that needs it unset runs in a new one.
 */
#include "zip_builder.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/documents/pdf.hpp"
#include "sorvanel/documents/reader.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace pdf = sorvanel::documents::pdf;
namespace reader = sorvanel::documents::reader;
namespace log = sorvanel::core::log;
using pdf::Failure;
using pdf::PdfResult;
using sorvanel::platform::Fd;
using sorvanel::test_support::document_fixture;
using sorvanel::test_support::ScratchFolder;
using Pages = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

Fd open_document(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a pipe, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    Fd fd = sorvanel::platform::open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd.valid()) throw std::runtime_error("cannot open " + path.string());
    return fd;
}

// The launch the program uses, started from this test binary, whose entry
// serves the worker mode too.
PdfResult through_worker(const fs::path& path, pdf::Mode mode) {
    // The descriptor is a temporary that lives until the call returns, so it stays open for the
    // whole read.
    return pdf::read_pdf_with(pdf::WorkerLaunch{}, open_document(path), mode);
}

// After a failure it returns an empty list and the test goes on, so callers assert the page count
// before they index into the result.
Pages pages_of(const PdfResult& result) {
    if (const auto* failure = std::get_if<Failure>(&result)) {
        ADD_FAILURE() << "failure " << static_cast<int>(failure->kind) << ": " << failure->detail;
        return {};
    }
    return std::get<Pages>(result);
}

// Applies the reader's own clean-up, so the comparisons do not depend on the spacing left around
// the extracted text.
std::string trimmed(const std::string& text) { return reader::normalize_text(text); }

TEST(PdfWorker, ExtractsTheTextCairoWrote) {
    const Pages whole = pages_of(through_worker(document_fixture("text.pdf"), pdf::Mode::Text));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(trimmed(whole[0]),
              "Hello from a PDF.\nGr\u00fc\u00dfe, \"quoted\" and \u201ccurly\u201d \u2014 "
              "\u00e9t\u00e9");

    // Text mode gives one string for the whole document, Pages mode one for each page. The blank
    // second page keeps its place as an empty string, so an index still matches its page.
    const Pages pages = pages_of(through_worker(document_fixture("pages.pdf"), pdf::Mode::Pages));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(trimmed(pages[0]), "First page text");
    EXPECT_EQ(trimmed(pages[1]), "");
    EXPECT_EQ(trimmed(pages[2]), "Third page text");

    // The in-process extractor gives the same texts.
    EXPECT_EQ(pdf::extract_in_process(document_fixture("pages.pdf"), pdf::Mode::Pages),
              PdfResult(pages));
}

// A long document is read on several threads; its pages still come back
// whole and in order, and the whole text joins them in that order.
TEST(PdfWorker, KeepsThePageOrderOfALongDocument) {
    const Pages pages = pages_of(through_worker(document_fixture("long.pdf"), pdf::Mode::Pages));
    ASSERT_EQ(pages.size(), 200u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::string page = "Page " + std::to_string(i + 1) + ", line ";
        EXPECT_TRUE(pages[i].starts_with(page + "1:")) << i;
        EXPECT_NE(pages[i].find(page + "45:"), std::string::npos) << i;
    }
    const Pages whole = pages_of(through_worker(document_fixture("long.pdf"), pdf::Mode::Text));
    ASSERT_EQ(whole.size(), 1u);
    std::string joined;
    // The separator goes in front of each page but the first, which is the form the whole text
    // must have.
    for (const auto& page : pages) joined += (joined.empty() ? "" : "\n\n") + page;
    EXPECT_EQ(whole[0], joined);
}

TEST(PdfWorker, ReadDocumentGoesThroughTheRecordedWorker) {
    pdf::set_worker_executable("/proc/self/exe");
    // The first recorded path stays in force and this later call changes nothing. /proc/self/exe
    // is this test binary, whose main serves the worker mode.
    pdf::set_worker_executable("/ignored/second/path");
    EXPECT_EQ(pdf::worker_executable(), "/proc/self/exe");

    auto doc = reader::read_document(document_fixture("pages.pdf"));
    EXPECT_EQ(doc.format, reader::DocumentFormat::Pdf);
    // The empty middle page leaves no gap of its own, so only one blank line separates the two
    // texts, with three words on each side.
    EXPECT_EQ(doc.text, "First page text\n\nThird page text");
    EXPECT_EQ(doc.words, 6u);
    try {
        reader::read_document(document_fixture("scanned.pdf"));
        ADD_FAILURE() << "a page without text gave text";
    } catch (const sorvanel::core::CoreError& e) {
        EXPECT_EQ(e.message(),
                  "no text could be read from scanned.pdf. A scanned document needs optical "
                  "character recognition, which Sorvanel does not do.");
    }
    ScratchFolder scratch("pdf");
    try {
        reader::read_document(scratch.write("notes.pdf", "just some words"));
        ADD_FAILURE() << "words were taken for a PDF";
    } catch (const sorvanel::core::CoreError& e) {
        EXPECT_EQ(e.message(),
                  "notes.pdf could not be read: the file is not a PDF document, or it is damaged");
    }
}

TEST(PdfWorker, ReadsInProcessWhileNoExecutableIsRecorded) {
    // The threadsafe style starts the test program again for the death test in place of only
    // forking it. A fork would inherit the executable recorded by the earlier test. The child
    // exits with 0 only if no path was recorded and the text was read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh copy of this program, where nothing has been recorded yet.
    EXPECT_EXIT(
        {
            const bool empty = !pdf::worker_executable();
            const PdfResult result = pdf::read_pdf(document_fixture("text.pdf"), pdf::Mode::Text);
            const auto* pages = std::get_if<Pages>(&result);
            const bool read = pages && pages->size() == 1 &&
                              (*pages)[0].find("Hello from a PDF.") != std::string::npos;
            std::exit(empty && read ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The worker reads the descriptor the parent checked: a name swapped for
// another file after the check changes nothing.
TEST(PdfWorker, ReadsTheCheckedDescriptorNotTheName) {
    ScratchFolder scratch("pdf");
    const fs::path path = scratch / "doc.pdf";
    fs::copy_file(document_fixture("text.pdf"), path);
    // Opened before the swap. The rename below gives the name to another file, but the descriptor
    // still refers to the first one.
    const Fd checked = open_document(path);
    // The copy is made in the same folder first because a rename works only within one file
    // system.
    fs::copy_file(document_fixture("pages.pdf"), scratch / "other.pdf");
    fs::rename(scratch / "other.pdf", path);
    const Pages pages = pages_of(pdf::read_pdf_with(pdf::WorkerLaunch{}, checked, pdf::Mode::Text));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(pages[0].find("Hello from a PDF."), std::string::npos);

    // The length of 12 is needed because a plain C string would end at the NUL: 6 characters stand
    // before it and 5 after it.
    EXPECT_EQ(pdf::read_pdf(std::string("/tmp/a\0b.pdf", 12), pdf::Mode::Text),
              PdfResult(Failure::unreadable("the path holds a NUL character")));
    // Nothing ever writes to this pipe, so a plain blocking open would hang the test. It has to be
    // refused for its type.
    const fs::path fifo = scratch / "pipe.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(pdf::read_pdf(fifo, pdf::Mode::Text),
              PdfResult(Failure::unreadable("it is not a regular file")));
}

// Stand-ins for the worker, for the faults a real one shows only rarely.
class FakeWorker : public ::testing::Test {
protected:
    // Must be declared before document, whose initialiser writes into this folder; members are
    // initialised in order of declaration.
    ScratchFolder scratch{"pdf-fake"};
    fs::path document = scratch.write("doc.pdf", "document bytes\n");

    // The script is written to the same file each time, so a launch has to be run before the next
    // one is made. It must be executable, and the one-second limit keeps the tests of hanging
    // workers short.
    pdf::WorkerLaunch fake(const std::string& script) {
        const fs::path program = scratch.write("worker.sh", "#!/bin/sh\n" + script);
        fs::permissions(program, fs::perms::owner_all);
        pdf::WorkerLaunch launch;
        launch.program = program.string();
        launch.time_limit = std::chrono::seconds(1);
        return launch;
    }
    PdfResult run(const pdf::WorkerLaunch& launch) {
        // The document is opened afresh for each run, so a script that reads its input starts at
        // the first byte.
        return pdf::read_pdf_with(launch, open_document(document), pdf::Mode::Text);
    }
    static std::string reply(std::string_view body) {
        // The body is placed inside single quotes for the shell and must not contain one itself.
        // It is passed as an argument to %s, not as part of the format, so backslashes and percent
        // signs in it are printed unchanged.
        return "printf '\\nSORVANEL-PDF-REPLY %s\\n' '" + std::string(body) + "'\n";
    }
};

TEST_F(FakeWorker, GetsItsArgumentsTheDocumentOnStandardInputAndItsLimits) {
    // The script reads one line from standard input and returns it with its three arguments and
    // its two limits as pages. The "-" stands where a path would be, since the document arrives on
    // standard input.
    auto launch = fake(R"sh(read first
printf '\nSORVANEL-PDF-REPLY {"pages":["%s","%s %s %s","%s","%s"]}\n' "$first" "$1" "$2" "$3" \
  "$(ulimit -v)" "$(ulimit -t)"
)sh");
    // The limit is set in bytes, while ulimit -v reports units of 1,024 bytes: 3 GiB is 3ULL << 30
    // here and 3ULL << 20, or 3,145,728, in the expected text. Where the memory limit does not
    // apply, the shell reports "unlimited".
    launch.address_space_limit = 3ULL << 30;
    launch.cpu_seconds_limit = 7;
    const std::string memory =
        pdf::address_space_limit_applies() ? std::to_string(3ULL << 20) : "unlimited";
    EXPECT_EQ(run(launch),
              PdfResult(Pages{"document bytes", "__sorvanel-pdf-worker text -", memory, "7"}));
}

TEST_F(FakeWorker, FaultsBecomeTheirFailuresAndWarnings) {
    // Has to exist before the first run, as the warnings checked below are collected from here on.
    log::Capture logs;
    EXPECT_EQ(run(fake("echo starting\n" + reply(R"({"pages":["a"]})"))), PdfResult(Pages{"a"}));

    // The reply itself is valid, yet the exit status of 1 makes the result a failure: both have to
    // be good.
    EXPECT_EQ(run(fake(reply(R"({"pages":["a"]})") + "exit 1\n")),
              PdfResult(Failure::reader_gave_up()));
    // Counted before the runs below, so the single warning belongs to the run that exited with 1
    // and shows that the good run before it logged none.
    ASSERT_EQ(logs.find("the PDF worker did not finish cleanly").size(), 1u);
    EXPECT_EQ(logs.find("the PDF worker did not finish cleanly")[0].target,
              "sorvanel_documents::pdf");

    // $$ is the shell's own process id, so the worker dies from the signal without having written
    // a reply.
    EXPECT_EQ(run(fake("kill -SEGV $$\n")), PdfResult(Failure::reader_gave_up()));
    EXPECT_EQ(run(fake("echo no reply at all\n")), PdfResult(Failure::reader_gave_up()));

    // Here the program cannot be started at all, which is reported as unreadable with the system's
    // reason, not as a reader that gave up.
    pdf::WorkerLaunch missing;
    missing.program = (scratch / "no-such-worker").string();
    EXPECT_EQ(run(missing), PdfResult(Failure::unreadable(
                                "the PDF reader could not be started: No such file or directory "
                                "(os error 2)")));
    EXPECT_EQ(logs.count(log::Level::Warn, "could not start the PDF worker"), 1u);
}

// A worker that never answers, and one that answers but leaves a process
// holding its output open: both end at the time limit, killed and reaped
// with everything they started, and no reader is left waiting.
TEST_F(FakeWorker, IsStoppedAtTheTimeLimit) {
    log::Capture logs;
    for (const std::string& script :
         {std::string("exec sleep 30\n"), "sleep 30 &\n" + reply(R"({"pages":["a"]})")}) {
        const auto started = Clock::now();
        EXPECT_EQ(run(fake(script)), PdfResult(Failure::timed_out()));
        const auto took = Clock::now() - started;
        // The lower bound shows that the one-second limit was waited for. The upper one, far below
        // the 30 seconds of the sleep, shows that nothing waited for the sleeping process to end.
        EXPECT_GE(took, std::chrono::seconds(1));
        EXPECT_LT(took, std::chrono::seconds(4));
    }
    const auto warnings = logs.find("stopped a PDF worker that ran too long");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].fields.at(0).name, "seconds");
    // This is the time limit set in fake, written as text.
    EXPECT_EQ(warnings[0].fields.at(0).value, "1");
}

// A file whose text operators unpack to hundreds of megabytes makes the PDF
// library allocate without end; the worker's memory and processor limits
// stop it, and only the worker dies.
TEST(PdfWorkerLimits, StopAPdfThatAllocatesWithoutEnd) {
    if (!pdf::address_space_limit_applies())
        GTEST_SKIP() << "a sanitized build cannot run its worker under a memory limit";
    using sorvanel::documents::testing::deflate_repeated;
    using sorvanel::documents::testing::Wrapper;
    // The repeated piece is 21 bytes long, so 30 million of them unpack to 630 million bytes. The
    // zlib wrapper is needed because /FlateDecode expects a zlib stream.
    const auto content = deflate_repeated("BT /F1 12 Tf 72 700 Td ", "(abcdefgh) Tj 1 0 Td ",
                                          30'000'000, " ET", Wrapper::Zlib);
    std::string file = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    // Notes where the object starts, then numbers it by the count so far, beginning at 1.
    // References such as "2 0 R" are written by hand, so the order of the calls below must not
    // change.
    const auto object = [&](const std::string& body) {
        offsets.push_back(file.size());
        file += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>");
    // /Length is the size of the packed stream, not of what it expands to.
    object("<< /Length " + std::to_string(content.body.size()) +
           " /Filter /FlateDecode >>\nstream\n" + content.body + "\nendstream");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // Taken before the table is appended, because startxref must point at the word xref.
    const std::size_t xref = file.size();
    // Five objects and the free entry 0 make 6, the same number that /Size gives in the trailer.
    file += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const auto offset : offsets) {
        char line[32];
        // An entry of the table is exactly 20 bytes: ten digits of offset, five of generation, the
        // letter, two separating blanks, and a blank and line feed at the end.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        file += line;
    }
    file += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
            " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";

    ScratchFolder scratch("pdf-bomb");
    const fs::path path = scratch.write("bomb.pdf", file);
    pdf::WorkerLaunch launch;
    // Three limits apply together: 1 GiB of memory, 3 seconds of processor time and 10 seconds on
    // the clock. Which is reached first depends on the machine, so the check below accepts both
    // reader_gave_up and timed_out.
    launch.address_space_limit = 1ULL << 30;
    launch.cpu_seconds_limit = 3;
    launch.time_limit = std::chrono::seconds(10);
    const auto started = Clock::now();
    const PdfResult result = pdf::read_pdf_with(launch, open_document(path), pdf::Mode::Text);
    const auto took = Clock::now() - started;
    // Has to be a fatal check, since std::get on the next line would throw if the result held
    // pages.
    ASSERT_TRUE(std::holds_alternative<Failure>(result)) << "the bomb was read";
    const auto kind = std::get<Failure>(result).kind;
    EXPECT_TRUE(kind == Failure::Kind::ReaderGaveUp || kind == Failure::Kind::TimedOut)
        << static_cast<int>(kind);
    // Allows 5 seconds beyond the time limit for starting the worker, stopping it and collecting
    // it.
    EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
