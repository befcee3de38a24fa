#pragma once

// The program's entry: one executable, five ways of running. The two
// sub-process modes are decided first, before logging or any data folder;
// then logging; then the console; then the single-copy check; then the
// window.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::shell {
class Shell;
}

namespace sorvanel::desktop::lib {

inline constexpr std::string_view kPdfWorkerWord = "__sorvanel-pdf-worker";
inline constexpr std::string_view kBackendGuardWord = "__sorvanel-backend-guard";

// The data folder `--data-dir` chose for this run (the last one given), or
// none: with a console verb as the console reads its options, otherwise the
// value after the option.
std::optional<std::filesystem::path> chosen_data_dir(std::span<const std::string> args);

// A guard's number: unsigned decimal of up to 64 bits, a leading "+" allowed.
std::optional<std::uint64_t> parse_guard_number(std::string_view word);

// The backend guard: `words` are the arguments after the mode word. Returns
// the exit status.
int run_backend_guard(std::span<const std::string> words,
                      std::chrono::nanoseconds interval = std::chrono::milliseconds(500));

// The whole program; returns the process's exit status.
int run(int argc, char** argv);

#ifdef SORVANEL_TESTING
// Test builds only: the whole program as `run` does it, with `prepare` handed
// the shell before its window exists, so a test program can set the shell's
// test hooks and drive the real window.
using WindowDriver = std::function<void(shell::Shell&)>;
int run_with_window_driver(int argc, char** argv, const WindowDriver& prepare);
#endif

}  // namespace sorvanel::desktop::lib
