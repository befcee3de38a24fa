/*
 * Reads a descriptor line by line through a buffer, under a byte limit, and turns raw lines into
 * valid UTF-8. `next` takes lines from the buffered bytes and calls `fill` for more; `peek` shows
 * those bytes without consuming them. The end and an error stay recorded, so later fills read
 * nothing.
 */
#include "sorvanel/agent/lines.hpp"

#include "sorvanel/core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace sorvanel::agent {

LineReader::LineReader(const platform::Fd& fd, std::uint64_t max_bytes)
    : m_fd(fd), m_max_bytes(max_bytes) {}

bool LineReader::fill() {
    if (m_eof || m_error != 0) return false;
    if (m_start > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    // Reading may go one byte past the limit, which is how an oversized file shows: with a limit
    // of 10, an 11-byte file brings m_offset to 11.
    const std::uint64_t allowed = m_max_bytes + 1 - std::min(m_offset, m_max_bytes + 1);
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(m_buffer.size() - m_end, allowed));
    if (room == 0) {
        // A full buffer also leaves no room, and that is not the end.
        m_eof = allowed == 0;
        return false;
    }
    for (;;) {
        const ssize_t n =
            ::pread(m_fd.get(), m_buffer.data() + m_end, room, static_cast<off_t>(m_offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            return false;
        }
        if (n == 0) {
            m_eof = true;
            return false;
        }
        m_end += static_cast<std::size_t>(n);
        m_offset += static_cast<std::uint64_t>(n);
        return true;
    }
}

std::string_view LineReader::peek() {
    if (m_end == m_start) fill();
    return std::string_view(m_buffer.data() + m_start, m_end - m_start);
}

LineReader::Next LineReader::next(std::string& line) {
    line.clear();
    for (;;) {
        const std::string_view held(m_buffer.data() + m_start, m_end - m_start);
        const std::size_t feed = held.find('\n');
        if (feed != held.npos) {
            line.append(held.substr(0, feed + 1));
            m_start += feed + 1;
            return m_offset > m_max_bytes ? Next::TooLarge : Next::Line;
        }
        line.append(held);
        // Emptying the buffer gives `fill` its whole size, so a line may be longer than the
        // buffer.
        m_start = m_end = 0;
        if (m_offset > m_max_bytes) return Next::TooLarge;
        if (!fill()) {
            if (m_error != 0) return Next::Error;
            if (m_offset > m_max_bytes) return Next::TooLarge;
            // A last line without a newline still counts; the call after it returns End.
            return line.empty() ? Next::End : Next::Line;
        }
    }
}

std::string decode_line(std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    if (core::text::is_valid_utf8(raw)) return std::string(raw);
    return core::text::from_utf8_lossy(raw);
}

}  // namespace sorvanel::agent
