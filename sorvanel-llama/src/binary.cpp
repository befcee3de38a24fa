/*
 * Finds the server executable and turns its version output into a short label. The lookup combines
 * an environment override with a search near the program's own executable, and the first hit is
 * run once with a version option under a time limit. Each way this can go wrong, from nothing
 * found to an unreadable version, ends in its own error text, so a returned record means that the
 * server started, exited with success and named a version.
 */
#include "sorvanel/llama/binary.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/probe_run.hpp"
#include "sorvanel/platform/process.hpp"

#include <fmt/format.h>

namespace sorvanel::llama::binary {

namespace log = core::log;

namespace {

constexpr core::CompanionProgram kServer = core::kLlamaServer;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out.append(separator);
        out.append(item);
    }
    return out;
}

core::CoreError version_check_failed(const std::string& path, std::string_view status) {
    return core::CoreError::runtime(
        fmt::format("{} failed its version check ({}). Check bundled libraries/dependencies, file "
                    "permissions and security software history; do not disable protection.",
                    path_display(path), status));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

BackendInfo find_backend() {
    return find_backend(core::env_path_override(kServer.env_var), platform::own_executable_path());
}

// A refused override is only logged here; the search still runs and decides what is used. Taking
// both inputs as arguments lets the search be driven without touching the real environment.
BackendInfo find_backend(const core::EnvOverride& override_value,
                         const std::optional<std::string>& executable_path) {
    if (override_value.state == core::EnvOverride::State::Refused)
        log::warn(kLogTarget,
                  "ignoring SORVANEL_LLAMA_SERVER: a release build only accepts an absolute path",
                  {{"path", path_display(override_value.path)}});
    const core::CompanionSearch search =
        core::find_companion(kServer, override_value, executable_path);
    if (search.named)
        log::warn(kLogTarget, "using a backend named by SORVANEL_LLAMA_SERVER",
                  {{"path", path_display(*search.path)}});
    // The first executable decides: a failing one is reported, never
    // replaced by a server from somewhere else.
    if (search.path) return check_backend_version(*search.path);
    // Lists the places searched, so the user can see where a file was expected.
    throw core::CoreError::not_found(fmt::format(
        "no {} found. Check the installed runtime files and security software quarantine/history. "
        "A missing file alone does not prove an antivirus false positive. Repair from a trusted "
        "installer after verifying its checksum. Looked in: {}",
        kServer.file_name, join(search.looked_in, ", ")));
}

// Three checks in order: the process started, it ended within the limit, and it exited with
// success. Only then is its text read.
BackendInfo check_backend_version(const std::string& path, std::chrono::milliseconds time_limit) {
    const platform::CapturedOutput run = [&] {
        try {
            return run_probe(path, "--version", time_limit);
        } catch (const platform::SpawnError& e) {
            // The operating system's error is turned into a message here because a failed start
            // has no output or exit status to report.
            throw core::CoreError::io(
                core::explain_spawn_failure(path_display(path), e.os_error()));
        }
    }();
    // Checked before the exit status, which is only consulted for a run that ended by itself.
    if (run.end != platform::CaptureEnd::Exited) {
        throw version_check_failed(path, "no answer within " + limit_text(time_limit));
    }
    if (!run.status.success()) throw version_check_failed(path, run.status.describe());

    // The server prints its version on standard error; standard output is
    // only read when standard error is empty.
    const std::string text = core::text::from_utf8_lossy(run.err.empty() ? run.out : run.err);
    auto label = parse_version(text);
    if (!label) {
        throw core::CoreError::unsupported(
            fmt::format("{} did not report a recognisable version", path_display(path)));
    }
    return BackendInfo{path, std::move(*label)};
}

// Reads the first line that starts with "version:". "version: 4567 (abc)" gives "llama.cpp 4567",
// while "version: 1.2 (build 4567)" gives "llama.cpp b4567", since a build number is preferred to
// the first word.
std::optional<std::string> parse_version(std::string_view output) {
    constexpr std::string_view kPrefix = "version:";
    constexpr std::string_view kBuild = "build ";
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = core::text::trim(output.substr(0, end));
        // Without a line feed the rest was the last line; emptying the view ends the loop.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (!line.starts_with(kPrefix)) continue;

        const std::string_view value = core::text::trim(line.substr(kPrefix.size()));
        if (const auto at = value.find(kBuild); at != std::string_view::npos) {
            std::string_view after = value.substr(at + kBuild.size());
            after = after.substr(0, after.find(kBuild));
            std::size_t digits = 0;
            while (digits < after.size() && is_ascii_digit(after[digits])) ++digits;
            // "build " with no digit after it is not a build number, so the first word of the
            // value is used instead.
            if (digits > 0) return "llama.cpp b" + std::string(after.substr(0, digits));
        }
        const auto words = core::text::split_words(value);
        // A version line with nothing after the prefix ends the search; later lines are not tried.
        if (words.empty()) return std::nullopt;
        return "llama.cpp " + std::string(words.front());
    }
    return std::nullopt;
}

}  // namespace sorvanel::llama::binary
