#pragma once

// The program's entry: one program for the user, five ways of running. The
// two sub-process modes are decided first, before logging or any data folder;
// then logging; then the console; then the single-copy check; then the
// window, which the console program hands to the window program beside it
// (app/window_program.hpp).

#include "app/instance.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Opens the window once the single-copy check has passed, with the guard of
// a first copy and the data folder `--data-dir` chose; returns the exit
// status.
using WindowOpener =
    std::function<int(std::optional<instance::Guard> guard,
                      const std::optional<std::filesystem::path>& chosen_data_dir)>;

// The whole program; returns the process's exit status. Without an opener (the
// console program) a run that opens a window goes on in the window program.
int run(int argc, char** argv, const WindowOpener& open_window = {});

}  // namespace sorvanel::desktop::lib
