/*
 * Learns what a server build accepts by running it and reading what it prints. The help text is
 * cut into words and the long option names among them form a set, which is later asked whether an
 * option may be passed. A second run lists the devices and yields the largest memory figure. The
 * help run is required and its failures throw, while a device run that cannot start only leaves
 * the figure empty. A record holding just the catch-all name stands for a server that was not
 * probed.
 */
#include "sorvanel/llama/capabilities.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/llama/probe_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace sorvanel::llama::capabilities {

namespace log = core::log;

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_separator(char32_t c) { return c == ',' || c == '|' || core::text::is_white_space(c); }

// Keeps the leading run of letters, digits and dashes, so "--ctx-size=N" gives "--ctx-size". At
// least two characters must follow the dashes, and a name ending in a dash is dropped as cut
// short.
void add_option(std::string_view piece, std::set<std::string>& options) {
    if (piece.size() < 4 || !piece.starts_with("--")) return;
    std::size_t end = 0;
    while (end < piece.size() && (piece[end] == '-' || is_ascii_alnum(piece[end]))) ++end;
    const std::string_view name = piece.substr(0, end);
    if (name.size() >= 4 && name.back() != '-') options.emplace(name);
}

}  // namespace

std::set<std::string> parse_help_options(std::string_view help_text) {
    std::set<std::string> options;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < help_text.size()) {
        const std::size_t here = at;
        // `next_char` moves `at` past the character it reads, so `here` marks where the separator
        // begins and `at` where the next piece starts. This also holds for white space of several
        // bytes.
        if (is_separator(core::text::next_char(help_text, at))) {
            add_option(help_text.substr(start, here - start), options);
            start = at;
        }
    }
    // The text need not end in a separator, so the last piece is added here.
    add_option(help_text.substr(start), options);
    return options;
}

// Takes the first word after the first "(" as a count of MiB: "GPU0: Name (8192 MiB, 8000 MiB
// free)" gives 8192 * kMiB. Anything but digits in that word, apart from one leading plus sign,
// means no figure.
std::optional<std::uint64_t> parse_device_memory(std::string_view line) {
    const auto open = line.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const auto words = core::text::split_words(line.substr(open + 1));
    if (words.empty()) return std::nullopt;
    std::string_view word = words.front();
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t mib = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned overflow would wrap silently to a
        // small, believable number.
        if (mib > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        mib = mib * 10 + digit;
    }
    // A figure that does not fit in 64 bits as bytes is no figure either.
    if (mib == 0 || mib > std::numeric_limits<std::uint64_t>::max() / core::kMiB)
        return std::nullopt;
    return mib * core::kMiB;
}

BackendCapabilities probe_capabilities(const binary::BackendInfo& backend,
                                       std::chrono::milliseconds time_limit) {
    const std::string shown = path_display(backend.path);
    const platform::CapturedOutput help = [&] {
        try {
            return run_probe(backend.path, "--help", time_limit);
        } catch (const platform::SpawnError& e) {
            throw core::CoreError::runtime(fmt::format("cannot ask {} what it supports: {}", shown,
                                                       core::io_error_text(e.os_error())));
        }
    }();
    // Only a run that did not end by itself is refused; the exit status is not looked at, and the
    // options found below decide whether the output was of use.
    if (help.end != platform::CaptureEnd::Exited) {
        throw core::CoreError::runtime(
            fmt::format("cannot ask {} what it supports: it did not answer within {}", shown,
                        limit_text(time_limit)));
    }

    BackendCapabilities capabilities;
    capabilities.backend = backend.version;
    // Help may be printed on either stream, so both are read. The line feed keeps the last word of
    // one from joining the first word of the other.
    capabilities.options = parse_help_options(core::text::from_utf8_lossy(help.out) + "\n" +
                                              core::text::from_utf8_lossy(help.err));
    if (capabilities.options.empty()) {
        throw core::CoreError::unsupported(
            fmt::format("{} printed no recognisable options", shown));
    }
    log::info(kLogTarget, "backend capabilities probed",
              {{"backend", capabilities.backend}, {"flags", capabilities.options.size()}});

    try {
        const platform::CapturedOutput devices =
            run_probe(backend.path, "--list-devices", time_limit);
        // A run cut off by the time limit still says what it printed so far.
        std::string_view rest = devices.out;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            if (const auto figure = parse_device_memory(rest.substr(0, end))) {
                // With several devices the largest single figure is kept, not their sum: 8 GiB and
                // 24 GiB give 24 GiB.
                capabilities.accelerator_memory =
                    std::max(capabilities.accelerator_memory.value_or(0), *figure);
            }
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
    } catch (const platform::SpawnError&) {
        // A server that cannot list its devices just has no figure.
    }
    if (capabilities.accelerator_memory) {
        log::info(kLogTarget, "the accelerator reported how much it will hold",
                  {{"accelerator_mb", *capabilities.accelerator_memory / core::kMiB}});
    }
    return capabilities;
}

// The catch-all name must stay the only entry, because `accepts` and `option_count` recognise this
// record by a set of exactly one.
BackendCapabilities permissive_options() {
    return BackendCapabilities{std::nullopt, "unprobed", {std::string(kAllOptions)}};
}

// The permissive record counts as 0, since its one entry is a marker and not an option the server
// printed.
std::size_t option_count(const BackendCapabilities& capabilities) {
    const bool permissive =
        capabilities.options.size() == 1 && *capabilities.options.begin() == kAllOptions;
    return permissive ? 0 : capabilities.options.size();
}

bool accepts(const BackendCapabilities& capabilities, std::string_view name) {
    // Only the permissive record itself accepts everything: "__all__" beside
    // real names is a probed set that happens to hold it, and means only them.
    const bool permissive =
        capabilities.options.size() == 1 && *capabilities.options.begin() == kAllOptions;
    return permissive || capabilities.options.contains(std::string(name));
}

}  // namespace sorvanel::llama::capabilities
