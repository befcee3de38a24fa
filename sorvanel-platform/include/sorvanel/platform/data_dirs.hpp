#pragma once

// The per-user roots that data folders live under. `APPDATA` and `LOCALAPPDATA` are honoured when
// they name an absolute folder (tests and portable set-ups use them); otherwise the roaming root is
// `$XDG_DATA_HOME`, by default `~/.local/share`. Nothing is cached: each call reads the environment
// again.

#include <filesystem>
#include <optional>

namespace sorvanel::platform::data_dirs {

// `APPDATA`, else `XDG_DATA_HOME`, else `$HOME/.local/share`; nothing when
// none of them gives an absolute folder. Empty and relative values count as
// unset, so a data folder never depends on the current folder.
std::optional<std::filesystem::path> roaming_root();

// `LOCALAPPDATA` when it names an absolute folder; nothing otherwise (the
// caller then uses the roaming data folder).
std::optional<std::filesystem::path> local_root();

}  // namespace sorvanel::platform::data_dirs
