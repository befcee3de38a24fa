/*
 * Builds the text that cites a passage, taking a page over lines and lines over the bare path.
 */
#include "sorvanel/agent/citation.hpp"

#include <fmt/format.h>

namespace sorvanel::agent::citation {

std::string format_citation(std::string_view path, std::optional<std::uint64_t> first_line,
                            std::optional<std::uint64_t> last_line,
                            std::optional<std::uint64_t> page) {
    if (page) return fmt::format("{} \u2014 page {}", path, *page);
    if (!first_line) return std::string(path);
    if (last_line && *last_line != *first_line)
        return fmt::format("{}:{}-{}", path, *first_line, *last_line);
    return fmt::format("{}:{}", path, *first_line);
}

}  // namespace sorvanel::agent::citation
