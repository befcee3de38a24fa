#pragma once

// The words a run is started with, in one place: the console verbs, the help
// and version words and the options that take a value decide between the
// console and the window; the window's flags and the two lists a mistyped
// word is compared with name the nearest word in the refusal.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvanel::desktop::cli {

inline constexpr std::array<std::string_view, 10> kConsoleVerbs = {
    "plugin", "model", "runtime",     "hardware", "document",
    "voice",  "agent", "diagnostics", "update",   "chat"};
inline constexpr std::array<std::string_view, 5> kHelpWords = {"help", "--help", "-h", "--version",
                                                               "-V"};
inline constexpr std::array<std::string_view, 5> kValueOptions = {
    "--data-dir", "--model", "--profile", "--policy", "--open"};

// The options a window run understands besides the value options.
inline constexpr std::array<std::string_view, 1> kWindowFlags = {"--safe-rendering"};

// What a mistyped word is compared with: the options a run understands, or
// the commands.
inline constexpr std::array<std::string_view, 8> kOptionWords = {
    "--data-dir", "--model",          "--profile", "--policy",
    "--open",     "--safe-rendering", "--help",    "--version"};
inline constexpr std::array<std::string_view, 11> kCommandWords = {
    "plugin", "model",       "runtime", "hardware", "document", "voice",
    "agent",  "diagnostics", "update",  "chat",     "help"};

static_assert(
    [] {
        for (std::size_t i = 0; i < kConsoleVerbs.size(); ++i)
            if (kCommandWords[i] != kConsoleVerbs[i]) return false;
        return kCommandWords.size() == kConsoleVerbs.size() + 1;
    }(),
    "the commands a mistyped word is compared with are the console verbs and help");

// The index of the first argument that is a word of `words`, skipping every
// value option together with the word after it.
std::optional<std::size_t> find_word(std::span<const std::string> args,
                                     std::span<const std::string_view> words);
// Whether `find_word` finds one.
bool wants_cli(std::span<const std::string> args, std::span<const std::string_view> words);

}  // namespace sorvanel::desktop::cli
