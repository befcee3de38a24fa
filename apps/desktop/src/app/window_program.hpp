#pragma once

// The window lives in a program of its own beside the console one. The
// console program links no GTK or WebKitGTK, so a verb, help or a worker
// start pays for none of the window's libraries; a run that opens a window
// replaces itself with the window program, same arguments, same environment,
// same process id, before it has done anything a second start would repeat.

#include <filesystem>
#include <string_view>

namespace sorvanel::desktop::window_program {

inline constexpr std::string_view kFileName = "sorvanel-window";

// The window program that belongs to the program at `executable`.
std::filesystem::path beside(const std::filesystem::path& executable);

// Replaces this process with the window program beside this executable.
// Returns only when that fails: then it has said why on standard error and
// the result is the exit status.
int hand_over(char** argv);

}  // namespace sorvanel::desktop::window_program
