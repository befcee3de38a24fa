/*
 * Guards the step from untrusted names to file system paths. check_path_component accepts or
 * refuses one name, and safe_join splits a relative path at either kind of slash, passes each
 * remaining piece through that check and appends it to the root. Refusals are thrown as CoreError,
 * so a returned path has passed every check. The checks look at text only and never touch the
 * disk, so links are not resolved here.
 */
#include "sorvanel/plugins/paths.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace sorvanel::plugins::registry {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, so a name in a non-Latin script reaches the limit with fewer characters.
constexpr std::size_t kMaxComponentBytes = 128;

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:\x", "C:/x", "\\server\share", "//?/x": absolute on the system the
// manifest format was made for, so refused here as well.
bool is_foreign_absolute(std::string_view p) {
    if (p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && is_separator(p[2])) return true;
    return p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);
}

}  // namespace

std::string_view check_path_component(std::string_view component) {
    if (component.empty()) throw core::CoreError::invalid_input("empty path component");
    if (component.size() > kMaxComponentBytes)
        throw core::CoreError::invalid_input("path component too long");
    // Covers "." and ".." as well as hidden names; scan_packages skips entries that start with a
    // dot, so a plug-in folder named that way would not be listed.
    if (component.front() == '.')
        throw core::CoreError::invalid_input(fmt::format("unsafe path component: {}", component));
    // The length of 3 is needed because the set itself ends in a NUL, which a plain literal would
    // drop.
    if (component.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        throw core::CoreError::invalid_input(
            fmt::format("path separator in component: {}", component));
    return component;
}

fs::path safe_join(const fs::path& root, std::string_view relative) {
    if (is_foreign_absolute(relative))
        throw core::CoreError::permission_denied(
            fmt::format("absolute path is not allowed: {}", relative));
    fs::path result = root;
    std::size_t at = 0;
    bool first = true;
    // For "a/b" the pieces are "a" (at 0, end 1) and "b" (at 2, end 3); at then becomes 4 and the
    // loop ends. Using <= lets an empty path or a trailing slash give one empty piece, which is
    // skipped, so an empty path returns the root.
    while (at <= relative.size()) {
        std::size_t end = at;
        while (end < relative.size() && !is_separator(relative[end])) ++end;
        const std::string_view part = relative.substr(at, end - at);
        const bool leading_separator = first && end == 0 && !relative.empty();
        // Catches "C:x" and a bare "C:", which is_foreign_absolute lets through because no
        // separator follows the colon.
        const bool drive = first && part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':';
        if (leading_separator || drive)
            throw core::CoreError::permission_denied(
                fmt::format("rooted path rejected: {}", relative));
        first = false;
        if (part == "..")
            throw core::CoreError::permission_denied(
                fmt::format("path traversal rejected: {}", relative));
        if (!part.empty() && part != ".") {
            if (!core::text::is_valid_utf8(part))
                throw core::CoreError::invalid_input("non-utf8 path");
            result /= fs::path(std::string(check_path_component(part)));
        }
        at = end + 1;
    }
    // Every appended piece is one checked name, so this holds by
    // construction; it stays as the last word on containment.
    const auto names = [](const fs::path& p) {
        // Empty pieces are dropped because a root with a trailing slash ends in one, and it would
        // not match the joined path.
        std::vector<fs::path> out;
        for (const auto& piece : p)
            if (!piece.empty()) out.push_back(piece);
        return out;
    };
    const auto root_names = names(root);
    const auto result_names = names(result);
    if (result_names.size() < root_names.size() ||
        !std::equal(root_names.begin(), root_names.end(), result_names.begin()))
        throw core::CoreError::permission_denied(
            fmt::format("path escapes its sandbox: {}", relative));
    return result;
}

std::string display_path(const fs::path& path) {
    return core::text::from_utf8_lossy(path.native());
}

}  // namespace sorvanel::plugins::registry
