#pragma once

// Saving a text the interface holds (an exported conversation, a document
// result, the diagnostics report) to the path the user chose in the save
// dialog.

#include "app/paths.hpp"
#include "commands/registry.hpp"

#include <cstdint>
#include <string_view>

namespace sorvanel::desktop::commands {

inline constexpr std::uint64_t kMaxSavedTextBytes = 33'554'432;  // 32 MiB

// Checks in order: an absolute path, at most 32 MiB of contents, an
// extension md, json or txt in any letter case, an existing parent folder,
// and a folder outside the program's own (the data folder and the model,
// speech, voice and plug-in folders of `layout`): those hold the database,
// the plug-in registry, ownership records and models, which an export must
// never replace. A link is followed to the file it points to; a target that
// exists and is not a regular file (a FIFO, a device, a link to one) is
// refused. The text is written to a temporary file beside the target and
// renamed over it, so a failed write leaves an earlier file intact; the
// folder is checked and written through one descriptor, so it cannot be
// swapped between the two.
void save_text_file(const DataLayout& layout, std::string_view path, std::string_view contents);

// Set-up only. Adds save_text_file.
void register_file_commands(CommandRegistry& registry);

}  // namespace sorvanel::desktop::commands
