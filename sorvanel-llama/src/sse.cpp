/*
 * Turns the byte stream of a server-sent events reply into lines and sorts each line by its
 * content. LineSplitter carries an unfinished line from one feed to the next, finish yields what
 * is left at the end, and read_line classifies a single complete line.
 */
#include "sorvanel/llama/sse.hpp"

#include "sorvanel/core/text.hpp"

namespace sorvanel::llama::sse {

namespace {

constexpr std::string_view kData = "data:";
constexpr std::string_view kErrorLine = "error:";
constexpr std::string_view kDoneMarker = "[DONE]";
constexpr std::string_view kErrorOpening = "{\"error\"";

}  // namespace

Line read_line(std::string_view line) {
    if (line.starts_with(kErrorLine)) {
        const auto payload = core::text::trim(line.substr(kErrorLine.size()));
        if (payload.starts_with('{')) return {LineKind::Error, payload};
        return {};
    }
    if (!line.starts_with(kData)) return {};
    const auto payload = core::text::trim(line.substr(kData.size()));
    if (payload.empty()) return {};
    if (payload == kDoneMarker) return {LineKind::Done, {}};
    // A literal match on the opening bytes: a space after the brace makes it a Chunk.
    if (payload.starts_with(kErrorOpening)) return {LineKind::Error, payload};
    return {LineKind::Chunk, payload};
}

LineSplitter::Status LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
    lines.clear();
    while (!bytes.empty()) {
        const auto feed = bytes.find('\n');
        const auto part = bytes.substr(0, feed);
        // Lines completed earlier in this call stay in the output. A carriage return counts
        // towards the limit, as it is removed later.
        if (m_pending.size() + part.size() > kMaxLineBytes) return Status::TooLong;
        m_pending.append(part);
        if (feed == std::string_view::npos) break;
        if (m_pending.ends_with('\r')) m_pending.pop_back();
        lines.push_back(std::move(m_pending));
        m_pending.clear();
        bytes.remove_prefix(feed + 1);
    }
    return Status::Ok;
}

std::optional<std::string> LineSplitter::finish() {
    if (m_pending.empty()) return std::nullopt;
    std::string last = std::move(m_pending);
    m_pending.clear();
    return last;
}

}  // namespace sorvanel::llama::sse
