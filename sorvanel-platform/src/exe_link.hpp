#pragma once

// Reads the `exe` link of a /proc process folder, without the " (deleted)"
// the kernel adds once the file was replaced.

#include <optional>
#include <string>

namespace sorvanel::platform::detail {

// `dir_fd` and `name` as for readlinkat (AT_FDCWD with an absolute path works).
std::optional<std::string> read_exe_link(int dir_fd, const char* name);

}  // namespace sorvanel::platform::detail
