#pragma once

// The program's two log outputs: the console (standard error, so that what a
// console command prints on standard output stays clean) and the log file
// `logs/sorvanel.log` in the data folder. Each has its own filter built from
// the same `SORVANEL_LOG` directives. Set up once per process, right after
// the sub-process modes are ruled out; it never fails, at worst the file
// output is missing.

#include "sorvanel/core/log.hpp"
#include "sorvanel/core/log_filter.hpp"
#include "sorvanel/core/units.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::desktop::logfile {

inline constexpr std::string_view kLogsFolder = "logs";
inline constexpr std::string_view kFileName = "sorvanel.log";
inline constexpr std::string_view kOlderFileName = "sorvanel.log.1";
// A file strictly larger than this is set aside at start.
inline constexpr std::uintmax_t kRotateAbove = 2 * core::kMiB;

// The directives of `directives` (the default when absent or malformed; an
// empty text is a valid list that lets nothing through), with the plug-in
// guest channel switched off whatever the text says.
core::log::Filter build_filter(const std::optional<std::string_view>& directives);

// `SORVANEL_LOG` when it is set and valid UTF-8.
std::optional<std::string> directives_from_env();
// Colour only when the console is a terminal, and never with `NO_COLOR` set
// to a non-empty value: a log piped into a file or a program stays plain.
bool colour_from_env(int console_fd = 2);

// Renames `sorvanel.log` in `logs_dir` to `sorvanel.log.1`, replacing an
// older copy, when it is larger than `kRotateAbove`. A failed rename is
// ignored and the file keeps growing.
void rotate_if_large(const std::filesystem::path& logs_dir);

struct Options {
    std::optional<std::filesystem::path> data_dir;  // no file output without one
    std::optional<std::string> directives;
    int console_fd = 2;
    bool colour = true;
};

struct Outputs {
    core::log::Sink sink;
    core::log::EnabledFn enabled;
    bool has_file = false;
};

// Builds both outputs as the set-up describes: creates `logs`, rotates, opens
// the file for appending. Each event reaches each output in one write, so
// two processes appending to the same file never split each other's lines.
Outputs build_outputs(const Options& options);

// Resolves the data folder (`chosen_data_dir` when given, else the default
// one) and the colour choice, builds the outputs and installs them as the
// process-wide default. A second call changes nothing.
void setup(const std::optional<std::string>& directives,
           const std::optional<std::filesystem::path>& chosen_data_dir = std::nullopt);

}  // namespace sorvanel::desktop::logfile
