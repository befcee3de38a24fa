#include "sorvanel/core/companion.hpp"

#include <cstdlib>
#include <initializer_list>

namespace sorvanel::core {
namespace {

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
    if (slash == std::string_view::npos || path == "/") return std::nullopt;
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

}  // namespace

EnvOverride env_path_override(std::string_view variable) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr) return {};
    std::string path(value);
    const bool absolute = !path.empty() && path.front() == '/';
    return {absolute ? EnvOverride::State::Absolute : EnvOverride::State::Refused, std::move(path)};
}

std::vector<std::string> sidecar_candidates(const std::optional<std::string>& executable_path,
                                            std::string_view sub_folder,
                                            std::string_view file_name) {
    if (!executable_path) return {};
    const auto d = folder_of(*executable_path);
    if (!d) return {};
    return {
        join(*d, {file_name}),
        join(*d, {sub_folder, file_name}),
        join(*d, {"..", "Resources", file_name}),
        join(*d, {"..", "Resources", sub_folder, file_name}),
        join(*d, {"..", "lib", "Sorvanel", sub_folder, file_name}),
    };
}

}  // namespace sorvanel::core
