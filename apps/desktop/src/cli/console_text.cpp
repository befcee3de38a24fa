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
    if (index < words.size() && !words[index].empty()) return words[index];
    throw core::CoreError::invalid_input(fmt::format("expected {}\n\n{}", what, usage_text()));
}

std::string mb_or_unknown(std::optional<std::uint64_t> bytes) {
    if (!bytes) return "unknown";
    return fmt::format("{} MB", *bytes / kMiB);
}

std::uint64_t whole_mb(std::optional<std::uint64_t> bytes) { return bytes.value_or(0) / kMiB; }

std::string count_or_question(std::optional<std::uint32_t> count) {
    return count ? std::to_string(*count) : std::string("?");
}

std::string_view true_false(bool value) { return value ? "true" : "false"; }

std::string shown(std::string_view word) { return core::text::from_utf8_lossy(word); }

std::string visible_controls(std::string_view text, LineFeeds line_feeds) {
    const bool keep = line_feeds == LineFeeds::Keep;
    const std::string decoded = core::text::from_utf8_lossy(text);
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t at = 0; at < decoded.size();) {
        const char32_t c = core::text::next_char(decoded, at);
        if ((keep && (c == U'\t' || c == U'\n')) || (c >= 0x20 && c < 0x7f) || c > 0x9f) {
            core::text::append_utf8(out, c);
        } else if (c < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
        } else {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
        }
    }
    return out;
}

std::string_view state_name(core::MemoryPressure pressure) {
    switch (pressure) {
        case core::MemoryPressure::Normal:
            return "Normal";
        case core::MemoryPressure::Warning:
            return "Warning";
        case core::MemoryPressure::Critical:
            return "Critical";
        case core::MemoryPressure::Unknown:
            break;
    }
    return "Unknown";
}

std::string_view state_name(core::ThermalState thermal) {
    switch (thermal) {
        case core::ThermalState::Nominal:
            return "Nominal";
        case core::ThermalState::Throttled:
            return "Throttled";
        case core::ThermalState::Unknown:
            break;
    }
    return "Unknown";
}

std::string_view state_name(core::AcceleratorKind accelerator) {
    switch (accelerator) {
        case core::AcceleratorKind::Cpu:
            return "Cpu";
        case core::AcceleratorKind::Metal:
            return "Metal";
        case core::AcceleratorKind::Cuda:
            return "Cuda";
        case core::AcceleratorKind::Vulkan:
            return "Vulkan";
        case core::AcceleratorKind::DirectMl:
            return "DirectMl";
    }
    return "Cpu";
}

std::string_view state_name(core::BudgetBasis basis) {
    switch (basis) {
        case core::BudgetBasis::AvailableMemory:
            return "AvailableMemory";
        case core::BudgetBasis::TotalMemory:
            return "TotalMemory";
        case core::BudgetBasis::Unknown:
            break;
    }
    return "Unknown";
}

std::string_view state_name(core::PagingPressure paging) {
    switch (paging) {
        case core::PagingPressure::Idle:
            return "Idle";
        case core::PagingPressure::Light:
            return "Light";
        case core::PagingPressure::Heavy:
            return "Heavy";
        case core::PagingPressure::Unknown:
            break;
    }
    return "Unknown";
}

std::string power_name(const core::PowerSource& power) {
    switch (power.kind) {
        case core::PowerSource::Kind::Ac:
            return "Ac";
        case core::PowerSource::Kind::Battery:
            return power.percent ? fmt::format("Battery {{ percent: Some({}) }}", *power.percent)
                                 : std::string("Battery { percent: None }");
        case core::PowerSource::Kind::Unknown:
            break;
    }
    return "Unknown";
}

std::string paging_line(const core::PagingStats& paging) {
    if (!paging.pageouts_per_sec || !paging.swapouts_per_sec || !paging.interval_secs ||
        !paging.page_size_bytes)
        return "not measured (one reading gives no rate)";
    const double page = static_cast<double>(*paging.page_size_bytes);
    return fmt::format("{} \u2014 {:.1f} MB/s swapped out, {:.1f} MB/s paged out, over {:.1f}s",
                       state_name(core::paging_class(paging)),
                       *paging.swapouts_per_sec * page / static_cast<double>(kMiB),
                       *paging.pageouts_per_sec * page / static_cast<double>(kMiB),
                       *paging.interval_secs);
}

}  // namespace sorvanel::desktop::cli
