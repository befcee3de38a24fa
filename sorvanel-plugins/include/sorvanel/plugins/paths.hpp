#pragma once

// The rules every plug-in path goes through: a plug-in id or a package entry
// is one safe path component, and a relative path from a manifest is joined
// below its folder only component by component, never leaving it. Paths are
// kept as the system's bytes; text forms are for display.

#include <filesystem>
#include <string>
#include <string_view>

namespace sorvanel::plugins::registry {

// The text itself when it is one safe component; else InvalidInput ("empty
// path component", "path component too long", "unsafe path component: x",
// "path separator in component: x").
std::string_view check_path_component(std::string_view component);

// `relative` (separated by '/' or '\') below `root`. Nothing on disk is
// looked at. Throws PermissionDenied or InvalidInput.
std::filesystem::path safe_join(const std::filesystem::path& root, std::string_view relative);

// A path as text for people: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace sorvanel::plugins::registry
