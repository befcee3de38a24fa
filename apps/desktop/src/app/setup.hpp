#pragma once

// The setup step of the window, run once the shell exists, and the handling
// of the window's exit. Fatal failures come back as the text the user is
// shown; everything else is logged and setup goes on.

#include "app/app_handle.hpp"
#include "app/instance.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace sorvanel::shell {
class Shell;
}

namespace sorvanel::desktop::lib {

// Runs the setup step. On success the application state is managed by `app`;
// on failure the error text is returned (already logged, printed and shown).
// `chosen_data_dir` (from `--data-dir`) replaces the default data folder and
// keeps the models inside it.
std::optional<std::string> setup(shell::Shell& shell, const commands::AppHandle& app,
                                 std::optional<instance::Guard> guard,
                                 const std::optional<std::filesystem::path>& chosen_data_dir = {});

// What the user sees when setup fails: "Sorvanel could not start.", an empty
// line and the error, plus the portable hint in portable mode.
std::string fatal_box_text(const std::string& error,
                           const std::optional<std::filesystem::path>& portable_dir);

// The error path of a fatal step: log, standard error, message box, with
// the portable hint when the portable folder was in use.
void report_fatal(const std::string& error,
                  const std::optional<std::filesystem::path>& portable_dir);

// Removes partial downloads untouched for more than seven days from the
// models folder, logging how many went; answers that count. Never fails.
std::size_t clear_abandoned_downloads(const std::filesystem::path& models_folder);

// On the window's exit: release what the application state started.
void on_exit(const commands::AppHandle& app);

}  // namespace sorvanel::desktop::lib
