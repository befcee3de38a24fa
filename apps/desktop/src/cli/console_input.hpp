#pragma once

// Reading the console's standard input with a bound. A message holds at most
// 32,000 characters of at most four bytes each, so more bytes than that can
// never make a valid message: reading stops there and the message's own
// over-length error is given, and an endless input (`< /dev/zero`) cannot
// fill the memory.

#include "sorvanel/core/error.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace sorvanel::desktop::cli {

inline constexpr std::size_t kMaxInputBytes = 4 * 32'000;

// All of `in` as UTF-8 text. Throws InvalidInput "message must be at most
// 32000 characters" past the bound, Io "cannot read stdin: <reason>" for a
// read error or text that is not UTF-8.
std::string read_all_input(std::FILE* in);

// All of `in` as UTF-8 text, reading at most `limit` + 1 bytes: one byte
// past the limit throws `too_long` without reading further, so an endless
// input ends the read. Read errors and text that is not UTF-8 throw as
// read_all_input does.
std::string read_input_up_to(std::FILE* in, std::size_t limit, const core::CoreError& too_long);

// One line of `in` with its line break; none at the end of input. Throws as
// read_all_input does.
std::optional<std::string> read_input_line(std::FILE* in);

// Writes `text` to `out` and flushes it; a failed write is ignored, as the
// reader may have gone while an answer streams.
void print_flush(std::FILE* out, std::string_view text);

}  // namespace sorvanel::desktop::cli
