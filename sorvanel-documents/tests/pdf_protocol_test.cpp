/*
 * Pins down the one-line reply that a PDF worker sends to its parent, the wording of failures and
 * the worker's usage error. A result is either a list of pages or a Failure: encode_reply turns it
 * into JSON, and decode_worker_output finds the prefixed line in the worker's output and turns it
 * back. Output that breaks the rules becomes the reader_gave_up failure, not an exception. No
 * worker process is started here.
 */
#include "sorvanel/documents/pdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace pdf = sorvanel::documents::pdf;
using pdf::Failure;
using pdf::PdfResult;
using Pages = std::vector<std::string>;

// The leading line feed puts the prefix at the start of a line even when earlier output did not
// end its own line.
std::string reply_line(std::string_view body) {
    return "\n" + std::string(pdf::kReplyPrefix) + std::string(body) + "\n";
}

TEST(WorkerReply, EncodesCompactlyWithPagesFirst) {
    // Both keys are written, with null for the side that is absent. The detail key appears only
    // for the unreadable kind, as the timed-out example shows.
    EXPECT_EQ(pdf::encode_reply({Pages{"one", "two"}, std::nullopt}),
              R"({"pages":["one","two"],"failure":null})");
    EXPECT_EQ(pdf::encode_reply({std::nullopt, Failure::unreadable("bad xref")}),
              R"({"pages":null,"failure":{"kind":"unreadable","detail":"bad xref"}})");
    EXPECT_EQ(pdf::encode_reply({std::nullopt, Failure::timed_out()}),
              R"({"pages":null,"failure":{"kind":"timed_out"}})");
    // Line breaks, quotation marks and non-ASCII text keep the reply on one line.
    const std::string text = "line\n\"q\" Gr\u00fc\u00dfe \u4f60";
    const std::string body = pdf::encode_reply({Pages{text}, std::nullopt});
    // JSON writes the line feed as a backslash and an n, so no raw line break can cut the reply
    // short. Non-ASCII letters stay as plain UTF-8, and decoding must give back the original text.
    EXPECT_EQ(body.find('\n'), std::string::npos);
    EXPECT_NE(body.find("Gr\u00fc\u00dfe"), std::string::npos);
    EXPECT_EQ(pdf::decode_worker_output(reply_line(body)), PdfResult(Pages{text}));
}

// Decoding is strict about the reply line and lenient about what surrounds it. Other lines, CR LF
// ends, blanks around the object and unknown keys are accepted, while a repeated key, trailing
// text or a page that is not a string spoils the reply. The first prefixed line decides, so a good
// reply after a broken one is not used. In the case of a prefix inside a line, substr(1) drops the
// leading line feed, which leaves "x" directly before the prefix.
TEST(WorkerReply, DecodesOnlyWhatTheRulesAllow) {
    struct Case {
        const char* name;
        std::string output;
        PdfResult result;
    } cases[] = {
        {"pages", reply_line(R"({"pages":["a","b"],"failure":null})"), Pages{"a", "b"}},
        {"failure wins over pages",
         reply_line(R"({"pages":["a"],"failure":{"detail":"x","kind":"unreadable"}})"),
         Failure::unreadable("x")},
        {"other lines before the reply", "noise\nmore noise\r\n" + reply_line(R"({"pages":["a"]})"),
         Pages{"a"}},
        {"a CR LF line end",
         "\r\n" + std::string(pdf::kReplyPrefix) + R"({"pages":["a"]})" + "\r\n", Pages{"a"}},
        {"white space around the object", reply_line(R"(  {"pages":[]}  )"), Pages{}},
        {"unknown keys are ignored", reply_line(R"({"pages":["a"],"extra":1})"), Pages{"a"}},
        {"only the first prefixed line counts",
         reply_line("not json") + reply_line(R"({"pages":["a"]})"), Failure::reader_gave_up()},
        {"a prefix inside a line is no reply", "x" + reply_line(R"({"pages":["a"]})").substr(1),
         Failure::reader_gave_up()},
        {"neither key", reply_line("{}"), Failure::reader_gave_up()},
        {"both null", reply_line(R"({"pages":null,"failure":null})"), Failure::reader_gave_up()},
        {"no reply line", "hello\n", Failure::reader_gave_up()},
        {"a key twice", reply_line(R"({"pages":["a"],"pages":["b"]})"), Failure::reader_gave_up()},
        {"text after the object", reply_line(R"({"pages":["a"]} x)"), Failure::reader_gave_up()},
        {"pages not strings", reply_line(R"({"pages":[1]})"), Failure::reader_gave_up()},
        {"unknown kind", reply_line(R"({"failure":{"kind":"odd"}})"), Failure::reader_gave_up()},
        {"unreadable without detail", reply_line(R"({"failure":{"kind":"unreadable"}})"),
         Failure::reader_gave_up()},
        {"detail on another kind", reply_line(R"({"failure":{"kind":"timed_out","detail":"x"}})"),
         Failure::reader_gave_up()},
        {"null detail on another kind",
         reply_line(R"({"failure":{"kind":"reader_gave_up","detail":null}})"),
         Failure::reader_gave_up()},
        {"timed out travels", reply_line(R"({"failure":{"kind":"timed_out"}})"),
         Failure::timed_out()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a mismatch the trace names the case, and the loop goes on with the others.
        EXPECT_EQ(pdf::decode_worker_output(c.output), c.result);
    }
}

TEST(FailureMessage, NamesTheFileInEachText) {
    // display() puts the error kind in front of the text, while message() in the next two checks
    // gives the text alone.
    EXPECT_EQ(pdf::failure_message(Failure::unreadable("no xref"), "a.pdf").display(),
              "invalid input: a.pdf could not be read: no xref");
    EXPECT_EQ(pdf::failure_message(Failure::reader_gave_up(), "a.pdf").message(),
              "a.pdf is malformed badly enough that its reader gave up. A PDF exported again from "
              "its source application usually works.");
    EXPECT_EQ(pdf::failure_message(Failure::timed_out(), "a.pdf").message(),
              "a.pdf took longer than 90 seconds to read and was abandoned. It may be malformed, "
              "or simply too complex.");
}

TEST(RunWorker, WrongArgumentsPrintTheUsageLineAndEndWithTwo) {
    // The list starts with the worker word, without the program name, just as main passes it on.
    // Mode words are matched exactly, so "TEXT" and "page" are refused like a missing argument.
    const std::vector<std::vector<std::string>> cases = {
        {"__sorvanel-pdf-worker"},
        {"__sorvanel-pdf-worker", "text"},
        {"__sorvanel-pdf-worker", "TEXT", "x.pdf"},
        {"__sorvanel-pdf-worker", "page", "x.pdf"},
    };
    for (const auto& args : cases) {
        ::testing::internal::CaptureStderr();
        // The status comes back as a return value and the process goes on, which is what allows
        // several cases in one loop. Standard error is captured anew for each, so one usage line
        // must not run into the next.
        EXPECT_EQ(pdf::run_worker(args), 2);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "usage: __sorvanel-pdf-worker text|pages <path>\n");
    }
}

}  // namespace
