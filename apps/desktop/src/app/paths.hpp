#pragma once

// Where the program keeps its files. Everything lives under one data folder:
// `data` beside the executable in a portable installation, otherwise the
// identifier folder under the per-user roaming root. The large model and
// speech files go to the local folder instead (the local per-user root, or
// the data folder again when portable), or to a models folder the user chose.

#include "app/product.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace sorvanel::desktop {

struct DataLayout {
    std::filesystem::path root;
    std::filesystem::path database;
    std::filesystem::path plugins;
    std::filesystem::path models;
    std::filesystem::path speech;
    std::filesystem::path voice;
    bool operator==(const DataLayout&) const = default;
};

namespace paths {

inline constexpr std::string_view kAppIdentifier = product::kIdentifier;
inline constexpr std::string_view kLogTarget = "sorvanel_desktop::paths";

// `data` beside the executable when the executable's folder holds a file
// `portable.txt` or a folder `data`; nothing otherwise or when the
// executable's own path cannot be found. Looks again at every call.
std::optional<std::filesystem::path> portable_data_dir();
// The same test for an executable living in `executable_folder`.
std::optional<std::filesystem::path> portable_data_dir_in(
    const std::filesystem::path& executable_folder);

// The data folder. Throws CoreError (Io) "cannot resolve the application
// data directory" when there is no portable folder and no per-user root.
std::filesystem::path data_dir();
// The local folder: the portable folder, else the identifier folder under the
// local root, else whatever `data_dir` answers.
std::filesystem::path local_data_dir();

// The six paths for a data folder; nothing is created.
DataLayout data_layout(const std::filesystem::path& root);

// Moves `models` and `speech` to the local folder when it differs from the
// data folder (see `move_model_files`).
DataLayout place_model_folders(DataLayout layout, const std::filesystem::path& local_folder);

// Brings one kind of model file from `current` to `wished` in one rename and
// answers the folder to use from now on. Never fails: when both places hold
// files or the rename is refused, the files stay where they are and that
// folder is answered.
std::filesystem::path move_model_files(const std::filesystem::path& current,
                                       const std::filesystem::path& wished);

// Replaces `models` with the user's chosen folder when the trimmed setting is
// an absolute path; a blank or relative setting is ignored.
DataLayout apply_models_dir(DataLayout layout, const std::optional<std::string_view>& models_dir);

// Creates root, plugins, models, speech and voice in that order, with their
// parents. Throws CoreError (Io) "cannot create <path>: <os text>" at the
// first failure; later folders are not attempted.
void create_data_dirs(const DataLayout& layout);
// The layout with its models folder left out of `create_data_dirs`: that one
// may live on a drive that is gone, and is checked on its own.
DataLayout without_models(DataLayout layout);

// Equal component by component: repeated separators, "." components and a
// trailing separator make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace paths
}  // namespace sorvanel::desktop
