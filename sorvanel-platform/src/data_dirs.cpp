/*
 * Picks the root folders for per-user data from environment variables alone, without checking that
 * they exist.
 */
#include "sorvanel/platform/data_dirs.hpp"

#include <cstdlib>

namespace sorvanel::platform::data_dirs {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty or relative value counts as unset, so `roaming_root` moves on to its next variable.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> roaming_root() {
    if (auto appdata = absolute_env("APPDATA")) return appdata;
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
    // HOME=/home/a gives /home/a/.local/share.
    if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

// Has no fallback, unlike `roaming_root`: nothing unless LOCALAPPDATA is absolute.
std::optional<std::filesystem::path> local_root() { return absolute_env("LOCALAPPDATA"); }

}  // namespace sorvanel::platform::data_dirs
