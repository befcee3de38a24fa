/*
 * Locates a companion program on disk. An environment override is read first by env_path_override;
 * find_companion then either accepts it, rejects it, or tries fixed places around the running
 * executable. Failed places are collected in looked_in, so an empty result still tells the caller
 * where the search went.
 */
#include "sorvanel/core/companion.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <initializer_list>

#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::core {
namespace {

// Adds a slash just where one is missing, so "/" and "x" give "/x". ".." parts are kept as text,
// not resolved.
std::string join(std::string base, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
        if (base.empty() || base.back() != '/') base.push_back('/');
        base.append(part);
    }
    return base;
}

// The folder holding `path`, with trailing separators of the name removed.
// A bare name has no folder here: searching relative to the current folder
// would let whoever controls that folder choose the program.
std::optional<std::string> folder_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    // "/opt/app/tool" gives "/opt/app", "/tool" gives "/", and "tool" or "/" gives nothing.
    if (slash == std::string_view::npos || path == "/") return std::nullopt;
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

}  // namespace

EnvOverride env_path_override(std::string_view variable) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr) return {};
    std::string path(value);
    // A variable that is set but empty counts as refused, not as unset.
    const bool absolute = !path.empty() && path.front() == '/';
    return {absolute ? EnvOverride::State::Absolute : EnvOverride::State::Refused, std::move(path)};
}

// The order is the search priority: the first executable match wins in find_companion.
std::vector<std::string> sidecar_candidates(const std::optional<std::string>& executable_path,
                                            std::string_view sub_folder,
                                            std::string_view file_name) {
    if (!executable_path) return {};
    const auto d = folder_of(*executable_path);
    if (!d) return {};
    // An empty sub_folder needs its own list: join would turn the longer one into repeats of the
    // same paths.
    if (sub_folder.empty())
        return {
            join(*d, {file_name}),
            join(*d, {"..", "Resources", file_name}),
            join(*d, {"..", "lib", "Sorvanel", file_name}),
        };
    return {
        join(*d, {file_name}),
        join(*d, {sub_folder, file_name}),
        join(*d, {"..", "Resources", file_name}),
        join(*d, {"..", "Resources", sub_folder, file_name}),
        join(*d, {"..", "lib", "Sorvanel", sub_folder, file_name}),
    };
}

bool is_executable_file(std::string_view path) {
    const std::string p(path);
    struct stat info {};
    // stat follows symbolic links, so a link to a program passes. The regular-file test is needed
    // because folders usually carry the execute bit too.
    return ::stat(p.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

CompanionSearch find_companion(const CompanionProgram& program, const EnvOverride& override_value,
                               const std::optional<std::string>& executable_path) {
    CompanionSearch search;
    // For messages only; the lossy conversion may alter bytes, so file access uses the original
    // path.
    const std::string shown = text::from_utf8_lossy(override_value.path);
    switch (override_value.state) {
        case EnvOverride::State::NotSet:
            break;
        // A refused override is noted, then the search goes on with the usual places.
        case EnvOverride::State::Refused:
            search.looked_in.push_back(
                fmt::format("{} ({}, refused: not absolute)", shown, program.env_var));
            break;
        // An absolute override is final: it is used or it throws, and no other program silently
        // takes its place.
        case EnvOverride::State::Absolute:
            if (!is_executable_file(override_value.path))
                throw CoreError::not_found(
                    fmt::format("{} names {}, which is not an executable file; correct or unset {}",
                                program.env_var, shown, program.env_var));
            search.path = override_value.path;
            search.named = true;
            return search;
    }
    for (std::string& candidate :
         sidecar_candidates(executable_path, program.sub_folder, program.file_name)) {
        if (is_executable_file(candidate)) {
            search.path = std::move(candidate);
            return search;
        }
        search.looked_in.push_back(text::from_utf8_lossy(candidate));
    }
    return search;
}

}  // namespace sorvanel::core
