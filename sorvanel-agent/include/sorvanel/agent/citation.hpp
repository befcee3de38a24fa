#pragma once

// How a cited source is written in an answer: "path", "path:12",
// "path:12-20" or "path — page 3".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::agent::citation {

std::string format_citation(std::string_view path, std::optional<std::uint64_t> first_line,
                            std::optional<std::uint64_t> last_line,
                            std::optional<std::uint64_t> page);

}  // namespace sorvanel::agent::citation
