#pragma once

// The window program: the whole program, with the window opened in this
// process on GTK and WebKitGTK. Only this program and the tests link the
// window layer; the console program hands a window run over to it.

#include <functional>

namespace sorvanel::shell {
class Shell;
}

namespace sorvanel::desktop::lib {

// Sees the shell before its window exists.
using WindowDriver = std::function<void(shell::Shell&)>;

// The window program's entry; returns the process's exit status.
int run_window_program(int argc, char** argv);

#ifdef SORVANEL_TESTING
// Test builds only: the window program as `run_window_program` runs it, with
// `prepare` handed the shell first, so a test program can set the shell's
// test hooks and drive the real window.
int run_with_window_driver(int argc, char** argv, const WindowDriver& prepare);
#endif

}  // namespace sorvanel::desktop::lib
