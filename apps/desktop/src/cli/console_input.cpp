/*
 * Reads input under a byte bound and writes streamed text. Both readers finish the same way: a
 * stream error becomes an Io error with the system's reason, and the gathered text must pass the
 * UTF-8 check. That check waits for the complete text, since a block may end in the middle of a
 * character.
 */
#include "cli/console_input.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvanel::desktop::cli {

namespace {

core::CoreError message_too_long() {
    return core::CoreError::invalid_input(
        fmt::format("message must be at most {} characters", core::chat::kMaxMessageChars));
}

std::string checked(std::string text) {
    if (!core::text::is_valid_utf8(text))
        throw core::CoreError::io("cannot read stdin: stream did not contain valid UTF-8");
    return text;
}

[[noreturn]] void read_failed(int error) {
    throw core::CoreError::io(fmt::format("cannot read stdin: {}", std::strerror(error)));
}

}  // namespace

std::string read_all_input(std::FILE* in) {
    return read_input_up_to(in, kMaxInputBytes, message_too_long());
}

std::string read_input_up_to(std::FILE* in, std::size_t limit, const core::CoreError& too_long) {
    std::string text;
    char buffer[8192];
    while (true) {
        // One byte past the limit is enough to prove the input too long. With a limit of 128,000,
        // fifteen full blocks leave 5,121 bytes to ask for, and getting them all throws.
        // `text.size()` is at most `limit` here, so the subtraction cannot wrap.
        const std::size_t wanted = std::min(sizeof buffer, limit + 1 - text.size());
        const std::size_t n = std::fread(buffer, 1, wanted, in);
        text.append(buffer, n);
        if (text.size() > limit) throw too_long;
        if (n < wanted) break;
    }
    if (std::ferror(in)) read_failed(errno);
    return checked(std::move(text));
}

std::optional<std::string> read_input_line(std::FILE* in) {
    std::string line;
    while (true) {
        const int c = std::fgetc(in);
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        // Tested before the size, so the line break itself may be byte 128,001.
        if (c == '\n') break;
        if (line.size() > kMaxInputBytes) throw message_too_long();
    }
    if (std::ferror(in)) read_failed(errno);
    // A blank line still holds its line break; no bytes at all means the input has ended.
    if (line.empty()) return std::nullopt;
    return checked(std::move(line));
}

void print_flush(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace sorvanel::desktop::cli
