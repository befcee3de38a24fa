#pragma once
// The event-stream framing of the server's streamed chat answer: bytes are
// cut into lines, and each line is read as nothing, the end marker, an error
// report or a chunk. Kept apart from the HTTP transfer so every framing rule
// can be checked on plain bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::llama::sse {

// A line longer than this breaks the stream: no chunk the server sends comes
// near it, and an unbounded line would let a faulty peer fill memory.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

enum class LineKind {
    Ignored,  // empty, comment, event or id line, a blank payload
    Done,     // "data: [DONE]"
    Error,    // an error object; `payload` is its JSON text
    Chunk,    // any other payload; `payload` is its JSON text
};

struct Line {
    LineKind kind = LineKind::Ignored;
    std::string_view payload;
    bool operator==(const Line&) const = default;
};

// What one line of the stream (without its line end) means. A "data:" line
// carries a payload trimmed of white space; "[DONE]" ends the stream; a payload
// that opens with `{"error"` is an error report. The server also writes an
// error that ends a stream as an "error:" line with a JSON object, which is
// read as an error report too, so a failed stream is never taken for an answer.
Line read_line(std::string_view line);

// Cuts bytes into lines as they arrive. A line ends at a line feed; the line
// feed and one carriage return before it are removed. Bytes after the last
// line feed wait for the next feed, or for `finish` at the end of the body.
class LineSplitter {
public:
    enum class Status { Ok, TooLong };
    // Appends complete lines to `lines` (cleared first).
    Status feed(std::string_view bytes, std::vector<std::string>& lines);
    // The last line when the body ended without a line feed after it.
    std::optional<std::string> finish();

private:
    std::string m_pending;
};

}  // namespace sorvanel::llama::sse
