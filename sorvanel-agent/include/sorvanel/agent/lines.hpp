#pragma once

// Reading a checked file line by line through an 8 KiB buffer. The reader
// keeps its own offset (pread), so a descriptor shared by several readers is
// never moved under one of them, and it never takes more than the caller's
// byte limit + 1 from the descriptor: a file that grows after its size was
// checked is noticed instead of read without end.

#include "sorvanel/platform/file.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvanel::agent {

class LineReader {
public:
    static constexpr std::size_t kBufferBytes = 8192;

    enum class Next { Line, End, Error, TooLarge };

    // Reads at most `max_bytes` + 1 bytes of `fd`; the descriptor must
    // outlive the reader.
    LineReader(const platform::Fd& fd, std::uint64_t max_bytes);

    // The first bytes of the file (up to one buffer), read without being
    // consumed; empty when the file is empty or the read failed.
    std::string_view peek();
    // The next line with its line feed (the last one may have none) in
    // `line`. `TooLarge` once the file gave more than `max_bytes`.
    Next next(std::string& line);
    // The errno value after `Error`.
    int error() const noexcept { return m_error; }

private:
    bool fill();

    const platform::Fd& m_fd;
    std::uint64_t m_max_bytes;
    std::uint64_t m_offset = 0;  // bytes taken from the descriptor
    std::array<char, kBufferBytes> m_buffer{};
    std::size_t m_start = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    int m_error = 0;
};

// Decoded for showing: invalid UTF-8 becomes U+FFFD, and every trailing
// carriage return and line feed is removed.
std::string decode_line(std::string_view raw);

}  // namespace sorvanel::agent
