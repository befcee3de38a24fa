// The framing of the streamed answer, on plain bytes.

#include "sorvanel/llama/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::llama::sse {
namespace {

// Checks the two steps that turn a byte stream into events: LineSplitter cuts reads of any size
// into lines, and read_line() sorts one line into a kind and a payload. The splitter keeps an
// unfinished line between calls to feed(), and finish() hands out what is left at the end of the
// stream.
TEST(SseReadLine, EveryKindOfLine) {
    struct Case {
        std::string line;
        LineKind kind;
        std::string payload;
    };
    // The field name must match exactly, in case and without blanks around it. Blanks around the
    // payload are trimmed, and [DONE] counts only as the whole payload.
    const std::vector<Case> cases{
        {"", LineKind::Ignored, ""},
        {": keep-alive", LineKind::Ignored, ""},
        {"event: message", LineKind::Ignored, ""},
        {"id: 7", LineKind::Ignored, ""},
        {"data:", LineKind::Ignored, ""},
        {"data:   ", LineKind::Ignored, ""},
        {"data: [DONE]", LineKind::Done, ""},
        {"data:[DONE]", LineKind::Done, ""},
        {"data: [DONE]  ", LineKind::Done, ""},
        {"data: [DONE]x", LineKind::Chunk, "[DONE]x"},
        {"DATA: [DONE]", LineKind::Ignored, ""},
        {"data : [DONE]", LineKind::Ignored, ""},
        {" data: [DONE]", LineKind::Ignored, ""},
        {"data: {\"choices\":[]}", LineKind::Chunk, "{\"choices\":[]}"},
        {"data:{\"a\":1}\t", LineKind::Chunk, "{\"a\":1}"},
        {"data: {\"error\":{\"message\":\"boom\"}}", LineKind::Error,
         "{\"error\":{\"message\":\"boom\"}}"},
        // With a blank after the brace it is not an error report.
        {"data: { \"error\":{}}", LineKind::Chunk, "{ \"error\":{}}"},
        {"error: {\"error\":{\"message\":\"boom\"}}", LineKind::Error,
         "{\"error\":{\"message\":\"boom\"}}"},
        {"error: closed", LineKind::Ignored, ""},
    };
    for (const auto& c : cases) {
        const Line read = read_line(c.line);
        EXPECT_EQ(read.kind, c.kind) << c.line;
        EXPECT_EQ(read.payload, c.payload) << c.line;
    }
}

TEST(SseLineSplitter, LinesAcrossReadsAndLineEnds) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    ASSERT_EQ(splitter.feed("data: a\r\nda", lines), LineSplitter::Status::Ok);
    EXPECT_EQ(lines, (std::vector<std::string>{"data: a"}));
    ASSERT_EQ(splitter.feed("ta: b\r", lines), LineSplitter::Status::Ok);
    // feed() clears the vector first: "data: a" from the previous read is gone, and the unfinished
    // line is held back.
    EXPECT_TRUE(lines.empty());
    // The carriage return of a CR LF split across two reads is still removed.
    ASSERT_EQ(splitter.feed("\n\n\r\r\nx\ry\n", lines), LineSplitter::Status::Ok);
    // One carriage return is removed per line end, so "\r\r\n" leaves "\r", and one inside a line
    // stays.
    EXPECT_EQ(lines, (std::vector<std::string>{"data: b", "", "\r", "x\ry"}));
    EXPECT_EQ(splitter.finish(), std::nullopt);
    ASSERT_EQ(splitter.feed("data: [DONE]", lines), LineSplitter::Status::Ok);
    EXPECT_EQ(splitter.finish(), std::optional<std::string>("data: [DONE]"));
}

TEST(SseLineSplitter, LineLongerThanTheBoundIsRefused) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    const std::string half(kMaxLineBytes / 2, 'x');
    EXPECT_EQ(splitter.feed(half, lines), LineSplitter::Status::Ok);
    EXPECT_EQ(splitter.feed(half, lines), LineSplitter::Status::Ok);
    // The two halves fill the bound exactly, so this single byte exceeds it, even though no line
    // feed has arrived.
    EXPECT_EQ(splitter.feed("x", lines), LineSplitter::Status::TooLong);

    LineSplitter exact;
    // The line feed does not count towards the bound.
    EXPECT_EQ(exact.feed(std::string(kMaxLineBytes, 'y') + "\n", lines), LineSplitter::Status::Ok);
    ASSERT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace sorvanel::llama::sse
