#pragma once

// How the console writes values: the shared argument helper, byte figures in
// whole MB, counts, the names of the machine's states and the paging line.
// Every verb prints through these, so a figure reads the same everywhere.

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/hardware.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvanel::desktop::cli {

// The word at `index` when it exists and is not empty; else InvalidInput
// "expected <what>\n\n<usage text>".
const std::string& required_arg(std::span<const std::string> words, std::size_t index,
                                std::string_view what);

// "<bytes / 1 MiB, rounded down> MB", or "unknown".
std::string mb_or_unknown(std::optional<std::uint64_t> bytes);
// Bytes as whole MB, 0 when unknown.
std::uint64_t whole_mb(std::optional<std::uint64_t> bytes);
// The count in decimal, or "?".
std::string count_or_question(std::optional<std::uint32_t> count);
std::string_view true_false(bool value);

// A word typed by the user as it may be shown: arguments are bytes on Linux,
// so a path is used as given and only its display replaces invalid UTF-8.
std::string shown(std::string_view word);

// Text that came from a file or a model, safe to write to a terminal: every
// control character but tab and line feed (C0, DEL and C1) is written as an
// escape ("\x1b", "\u009b") so that the text cannot move the cursor, retitle
// the window or set the clipboard. Invalid UTF-8 becomes U+FFFD first, so a
// lone 0x9b byte cannot act as an 8-bit control either.
// A name (of a file, a folder) is one line: with `LineFeeds::Escape` a line
// feed and a tab are written as escapes too, so a name cannot forge the
// lines printed after it.
enum class LineFeeds { Keep, Escape };
std::string visible_controls(std::string_view text, LineFeeds line_feeds = LineFeeds::Keep);

// The names the console prints for the machine's states: the enumerations'
// variant names ("Normal", "Battery { percent: Some(57) }", "DirectMl").
std::string_view state_name(core::MemoryPressure pressure);
std::string_view state_name(core::ThermalState thermal);
std::string_view state_name(core::AcceleratorKind accelerator);
std::string_view state_name(core::BudgetBasis basis);
std::string_view state_name(core::PagingPressure paging);
std::string power_name(const core::PowerSource& power);

// "<class> — <x.x> MB/s swapped out, <x.x> MB/s paged out, over <x.x>s" when
// every figure is there, else "not measured (one reading gives no rate)".
std::string paging_line(const core::PagingStats& paging);

}  // namespace sorvanel::desktop::cli
