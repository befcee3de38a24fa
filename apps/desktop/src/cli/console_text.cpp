/*
 * Turns optional figures and typed words into console text, with a fixed answer for what is
 * unknown: 0 MB, "?", or a sentence in place of the paging rates. Whole MB are rounded down and KB
 * up, and no state is kept between calls.
 */
#include "cli/console_text.hpp"

#include "cli/usage.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

namespace sorvanel::desktop::cli {

namespace {
constexpr std::uint64_t kMiB = 1'048'576;
}

const std::string& required_arg(std::span<const std::string> words, std::size_t index,
                                std::string_view what) {
    // An empty word counts as missing. The reference returned points into the caller's words, so
    // it must not outlive them.
    if (index < words.size() && !words[index].empty()) return words[index];
    throw core::CoreError::invalid_input(fmt::format("expected {}\n\n{}", what, usage_text()));
}

std::uint64_t whole_mb(std::optional<std::uint64_t> bytes) { return bytes.value_or(0) / kMiB; }

std::string size_column(std::optional<std::uint64_t> bytes, int width) {
    // 1 byte gives 1 KB and 1,048,575 bytes give 1024 KB; a known size of 0 falls through to "0
    // MB".
    if (bytes && *bytes > 0 && *bytes < kMiB)
        return fmt::format("{:>{}} KB", (*bytes + 1023) / 1024, width);
    return fmt::format("{:>{}} MB", whole_mb(bytes), width);
}

std::string count_or_question(std::optional<std::uint32_t> count) {
    return count ? std::to_string(*count) : std::string("?");
}

std::string_view true_false(bool value) { return value ? "true" : "false"; }

std::string shown(std::string_view word) { return core::text::from_utf8_lossy(word); }

std::string paging_line(const core::PagingStats& paging) {
    if (!paging.pageouts_per_sec || !paging.swapouts_per_sec || !paging.interval_secs ||
        !paging.page_size_bytes)
        return "not measured (one reading gives no rate)";
    // The rates count pages: 256 pages a second of 16,384 bytes each print as 4.0 MB/s.
    const double page = static_cast<double>(*paging.page_size_bytes);
    return fmt::format("{} \u2014 {:.1f} MB/s swapped out, {:.1f} MB/s paged out, over {:.1f}s",
                       state_name(core::paging_class(paging)),
                       *paging.swapouts_per_sec * page / static_cast<double>(kMiB),
                       *paging.pageouts_per_sec * page / static_cast<double>(kMiB),
                       *paging.interval_secs);
}

}  // namespace sorvanel::desktop::cli
