#pragma once

// Path pieces with the usual component rules: repeated separators and "."
// components are ignored, a trailing separator does not change the last name,
// ".." has no file name, and a name that starts with its only dot
// (".bashrc") has no extension.

#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::core::path {

std::optional<std::string> file_name(std::string_view path);
std::optional<std::string> extension(std::string_view path);
std::optional<std::string> file_stem(std::string_view path);
// "foo" → "", "/foo" → "/", "/" and "" → nothing.
std::optional<std::string> parent(std::string_view path);
bool is_absolute(std::string_view path);
// Joins with one "/" between; an absolute `tail` replaces `base`.
std::string join(std::string_view base, std::string_view tail);

}  // namespace sorvanel::core::path
