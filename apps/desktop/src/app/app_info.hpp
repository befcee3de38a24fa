#pragma once

// Facts about this running program that the interface asks for: its version,
// the arguments it was started with and the folder holding the files that
// ship beside it. The entry records the arguments once; everything else is
// derived when asked.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::desktop::app_info {

// The first views the interface can be asked to open with `--open`, in the
// order they are matched. The file agent's view is deliberately not one.
inline constexpr std::string_view kSections[] = {"chat",      "models",   "plugins",
                                                 "documents", "settings", "about"};

inline constexpr std::string_view kNoticesFile = "THIRD_PARTY_NOTICES.txt";

// The version text built into the program ("1.1.0-beta.5").
std::string version();

// Any thread. Replaces the recorded arguments, program path first. The entry
// calls this once at start; tests call it to start over.
void record_arguments(std::vector<std::string> arguments);
void record_arguments(int argc, char** argv);
// Any thread. The recorded arguments, exactly as given (not necessarily
// valid UTF-8); empty when nothing was recorded.
std::vector<std::string> arguments();

// The section named by the argument after the first exactly spelled
// "--open", lower-cased; nothing when there is none, when "--open" is last,
// or when the word is not a section. An argument that is not valid UTF-8
// matches nothing.
std::optional<std::string_view> initial_section(std::span<const std::string> arguments);

// The folder holding what ships beside the program: the executable's own
// folder, or `<prefix>/share/sorvanel` for an executable installed as
// `<prefix>/bin/sorvanel` when that folder exists. Throws std::runtime_error
// with the reason when the executable cannot be located.
std::filesystem::path resource_folder();

#ifdef SORVANEL_TESTING
// Test builds only: `resource_folder` answers `folder` from now on;
// std::nullopt brings back the real lookup.
void set_resource_folder_for_tests(std::optional<std::filesystem::path> folder);
#endif

}  // namespace sorvanel::desktop::app_info
