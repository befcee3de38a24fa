#pragma once

// How the console writes values: the shared argument helper, byte figures in
// whole MB, counts, the names of the machine's states and the paging line.
// Every verb prints through these, so a figure reads the same everywhere.

#include "services/machine_names.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/hardware.hpp"
#include "sorvanel/core/text.hpp"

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

using machine_names::mb_or_unknown;
// Bytes as whole MB, 0 when unknown.
std::uint64_t whole_mb(std::optional<std::uint64_t> bytes);
// A file size for a column of `width` digits: "<n> MB" in whole MB, or
// "<n> KB" (rounded up) for a file under 1 MB, so a small file never reads
// as "0 MB". Unknown is "0 MB".
std::string size_column(std::optional<std::uint64_t> bytes, int width);
// The count in decimal, or "?".
std::string count_or_question(std::optional<std::uint32_t> count);
std::string_view true_false(bool value);

// A word typed by the user as it may be shown: arguments are bytes on Linux,
// so a path is used as given and only its display replaces invalid UTF-8.
std::string shown(std::string_view word);

// Text from a file or a model, written so that it cannot steer the terminal;
// the rule is shared with the agent, which lists names the same way.
using core::text::LineFeeds;
using core::text::visible_controls;

using machine_names::power_name;
using machine_names::state_name;

// "<class> — <x.x> MB/s swapped out, <x.x> MB/s paged out, over <x.x>s" when
// every figure is there, else "not measured (one reading gives no rate)".
std::string paging_line(const core::PagingStats& paging);

}  // namespace sorvanel::desktop::cli
