#include "sorvanel/agent/execute.hpp"

#include "sorvanel/agent/lines.hpp"
#include "sorvanel/agent/redact.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

namespace sorvanel::agent::execute {
namespace {

using jail::JailError;
using jail::Refusal;

core::json::Json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? core::json::Json(*value) : core::json::Json();
}

}  // namespace

core::json::Json to_json(const StepOutput& output) {
    core::json::Json out;
    out["tool"] = output.tool;
    out["text"] = output.text;
    out["sources"] = core::json::Json::array();
    for (const auto& source : output.sources) {
        core::json::Json item;
        item["grantId"] = source.grant_id;
        item["path"] = source.path;
        item["fromLine"] = optional_number(source.from_line);
        item["toLine"] = optional_number(source.to_line);
        item["page"] = optional_number(source.page);
        out["sources"].push_back(std::move(item));
    }
    out["redacted"] = output.redacted;
    return out;
}

jail::Outcome<std::pair<std::string, jail::CheckedPath>> resolve_step_path(const jail::Jail& jail,
                                                                           std::string_view path) {
    for (const auto& grant : jail.grants()) {
        if (auto checked = jail::check_path(grant.root, path))
            return std::pair{grant.id, std::move(checked.value())};
        if (const auto rest =
                jail::rest_below(std::filesystem::path(std::string(path)), grant.root)) {
            if (auto checked = jail::check_path(grant.root, jail::path_components(*rest)))
                return std::pair{grant.id, std::move(checked.value())};
        }
    }
    return JailError(Refusal::OutsideGrant);
}

jail::Outcome<StepOutput> read_text_file(const jail::Jail& jail, const ReadTextFile& step,
                                         const search::SearchLimits& limits) {
    auto resolved = resolve_step_path(jail, step.path);
    if (!resolved) return resolved.error();
    auto& [grant_id, checked] = resolved.value();
    const auto too_large = [&](std::uint64_t size) {
        return JailError(Refusal::Unreachable,
                         fmt::format("{} is {} bytes, larger than the {} byte limit", step.path,
                                     size, limits.max_file_bytes));
    };
    // The size comes from the descriptor the check opened, not from the name.
    if (checked.stamp.size > limits.max_file_bytes) return too_large(checked.stamp.size);
    auto file = jail::open_checked(checked);
    if (!file) return file.error();

    const std::uint64_t first = step.from_line ? std::max<std::uint64_t>(*step.from_line, 1) : 1;
    const std::uint64_t cap = first + (kMaxShownLines - 1);
    const std::uint64_t last = step.to_line ? std::min(*step.to_line, cap) : cap;

    StepOutput output{"read_text_file", {}, {}, false};
    LineReader reader(*file.value(), limits.max_file_bytes);
    redact::FileRedactor redactor;
    std::vector<std::string> shown;
    std::uint64_t used_chars = 0;
    std::uint64_t number = 0;
    std::string raw;
    for (;;) {
        const auto next = reader.next(raw);
        if (next == LineReader::Next::End) break;
        if (next == LineReader::Next::Error)
            return JailError(Refusal::Unreachable, core::io_error_text(reader.error()));
        // The file grew past its limit after its size was checked.
        if (next == LineReader::Next::TooLarge) return too_large(limits.max_file_bytes + 1);
        if (raw.find('\0') != std::string::npos) return JailError(Refusal::NotAnOrdinaryFile);
        ++number;
        if (number > last) break;
        const std::string decoded = decode_line(raw);
        if (number < first) {
            redactor.observe(decoded);
            continue;
        }
        std::string masked = redactor.redact(decoded);
        if (masked != decoded) output.redacted = true;
        // One long line must not fill the whole budget and more: it is cut
        // to what the budget has left (after masking, so a cut never leaves
        // part of a secret unmasked).
        const std::uint64_t left =
            limits.context_chars - std::min(used_chars, limits.context_chars);
        const std::string_view kept = core::text::take_chars(masked, left);
        used_chars += core::text::char_count(kept);
        shown.push_back(fmt::format("{}: {}", number, kept));
        if (used_chars >= limits.context_chars) break;
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) output.text += '\n';
        output.text += shown[i];
    }
    const std::uint64_t to_line = shown.empty() ? first : first + shown.size() - 1;
    output.sources.push_back(StepSource{first, to_line, std::nullopt, grant_id, step.path});
    return output;
}

}  // namespace sorvanel::agent::execute
