#pragma once

// Installing a package folder into the plugins folder and uninstalling it.
// The new copy is built in `.staging-{id}-{n}`, the version it replaces is
// moved aside to `.previous-{id}-{n}`, and an uninstalled folder is first
// moved to `.removing-{id}-{n}`: each step is one rename, so a process that
// dies anywhere leaves the old or the new plug-in whole, and the next
// opening of the registry removes or restores what was left.

#include "sorvanel/plugins/registry.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::plugins {

inline constexpr std::uint64_t kMaxPackageFiles = 512;
inline constexpr std::uint64_t kMaxPackageBytes = 64ull * 1024 * 1024;

// Called after each step that changed the disk, with the step's name
// ("staged", "copying", "copied", "moved-aside", "swapped", "saved",
// "installed"; for an uninstall "moved-aside", "saved", "removed"). Lets a
// test stop the process at that point.
using StepHook = std::function<void(std::string_view step)>;

namespace registry {

inline constexpr std::string_view kRemovingPrefix = ".removing-";

InstalledPlugin install_plugin_package(PluginRegistry& registry,
                                       const std::filesystem::path& source,
                                       const StepHook& after_step = {});

// Copies the package's regular files and folders (names beginning with "."
// left out) into `target`, created if missing. Links, hard-linked files and
// special files are refused; at most 512 files and 64 MiB are written.
void copy_package(const std::filesystem::path& source, const std::filesystem::path& target,
                  const StepHook& after_step = {});

// The SHA-256 of the module `entrypoint` below `staging`, checked against
// the manifest's declaration when there is one.
std::string check_entry_digest(const std::filesystem::path& staging, std::string_view entrypoint,
                               const std::optional<std::string>& declared);

void uninstall(PluginRegistry& registry, std::string_view id, const StepHook& after_step = {});

}  // namespace registry
}  // namespace sorvanel::plugins
