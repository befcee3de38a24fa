#pragma once

// A copy of a built program placed where a test wants it.

#include <filesystem>

namespace sorvanel::test_support {

// Copies `source` to `path` through a temporary name and a rename, so a copy
// of the program still running from `path` (a server a previous run is
// ending) never makes the copy fail with "Text file busy".
inline void place_program_copy(const std::filesystem::path& source,
                               const std::filesystem::path& path) {
    std::filesystem::path staged = path;
    staged += ".placing";
    std::filesystem::copy_file(source, staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, path);
}

}  // namespace sorvanel::test_support
