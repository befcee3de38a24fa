/*
 * Works out which folders the program uses, moves model files between them and creates them. A
 * portable folder wins over the per-user roots in both data_dir and local_data_dir, so a portable
 * copy keeps everything in one place. The root goes through data_layout, and the later steps each
 * take a DataLayout by value and return a changed one, with no shared state. apply_models_dir
 * belongs after place_model_folders, which could otherwise move files out of the folder the user
 * chose.
 */
#include "app/paths.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/data_dirs.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/process.hpp"

#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace sorvanel::desktop::paths {
namespace {

namespace log = core::log;

// "/a//b/./c/" gives "/", "a", "b", "c". The work is on the text alone: ".." is kept and links are
// not followed, so same_path can call two routes to one folder different.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// Nothing when the folder cannot be listed (missing, not a folder,
// unreadable); otherwise whether it holds at least one entry.
std::optional<bool> has_entries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    return it != fs::directory_iterator();
}

std::string os_text(const std::error_code& ec) { return core::error_from_io(ec).message(); }

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

std::optional<fs::path> portable_data_dir_in(const fs::path& executable_folder) {
    std::error_code ec;
    // The marker file is enough even when `data` does not exist yet. These overloads answer false
    // on an error instead of throwing, so ec is never read.
    if (fs::is_regular_file(executable_folder / "portable.txt", ec) ||
        fs::is_directory(executable_folder / "data", ec))
        return executable_folder / "data";
    return std::nullopt;
}

std::optional<fs::path> portable_data_dir() {
    const auto exe = platform::own_executable_path();
    if (!exe) return std::nullopt;
    const fs::path path(*exe);
    if (!path.has_parent_path()) return std::nullopt;
    return portable_data_dir_in(path.parent_path());
}

fs::path data_dir() {
    if (auto portable = portable_data_dir()) return *portable;
    const auto root = platform::data_dirs::roaming_root();
    if (!root) throw core::CoreError::io("cannot resolve the application data directory");
    return *root / kAppIdentifier;
}

fs::path local_data_dir() {
    if (auto portable = portable_data_dir()) return *portable;
    if (auto root = platform::data_dirs::local_root()) return *root / kAppIdentifier;
    return data_dir();
}

DataLayout data_layout(const fs::path& root) {
    return DataLayout{
        .root = root,
        .database = root / "sorvanel.db",
        .plugins = root / "plugins",
        .models = root / "models",
        .speech = root / "speech",
        .voice = root / "voice",
    };
}

DataLayout place_model_folders(DataLayout layout, const fs::path& local_folder) {
    // Without this return, move_model_files would get the same folder as both places and, finding
    // files there, warn that both locations hold some.
    if (same_path(local_folder, layout.root)) return layout;
    layout.models = move_model_files(layout.models, local_folder / "models");
    layout.speech = move_model_files(layout.speech, local_folder / "speech");
    return layout;
}

fs::path move_model_files(const fs::path& current, const fs::path& wished) {
    // A missing, unreadable or empty folder has nothing to move, so the wished one is answered,
    // whether or not it exists yet.
    if (has_entries(current) != std::optional<bool>(true)) return wished;
    if (has_entries(wished) == std::optional<bool>(true)) {
        log::warn(kLogTarget, "model files exist in both locations; keeping the existing one",
                  {{"old", current.string()}, {"new", wished.string()}});
        return current;
    }
    // An empty folder in the way would make the rename fail on some systems
    // and says nothing; both clean-ups are best effort, the rename decides.
    std::error_code ignored;
    if (wished.has_parent_path()) {
        try {
            platform::create_private_folders(wished.parent_path());
        } catch (const platform::FileError& error) {
            // The rename below reports what matters to the user.
            log::debug(kLogTarget, "cannot create the folder for moved model files",
                       {{"error", error.display()}});
        }
    }
    // Only a folder known to be empty goes; remove also refuses a folder that has gained an entry
    // since the check.
    if (has_entries(wished) == std::optional<bool>(false)) fs::remove(wished, ignored);

    std::error_code ec;
    // The whole folder moves or nothing does. A rename cannot cross file systems, so with the two
    // places on different drives the files stay in `current`.
    fs::rename(current, wished, ec);
    if (ec) {
        log::warn(kLogTarget, "could not move model files; using them where they are",
                  {{"error", os_text(ec)}, {"from", current.string()}});
        return current;
    }
    log::info(kLogTarget, "moved model files",
              {{"from", current.string()}, {"to", wished.string()}});
    return wished;
}

DataLayout apply_models_dir(DataLayout layout, const std::optional<std::string_view>& models_dir) {
    if (!models_dir) return layout;
    // " /mnt/models " is taken as "/mnt/models", while "models" and "~/models" leave the layout as
    // it was.
    const std::string_view trimmed = core::text::trim(*models_dir);
    // Only an absolute folder is taken: a relative one would depend on the
    // folder the program happened to be started from.
    if (trimmed.empty() || trimmed.front() != '/') return layout;
    layout.models = fs::path(trimmed);
    return layout;
}

DataLayout without_models(DataLayout layout) {
    layout.models.clear();
    return layout;
}

void create_data_dirs(const DataLayout& layout) {
    // The database is not listed because it is a file, directly under root.
    for (const fs::path* folder :
         {&layout.root, &layout.plugins, &layout.models, &layout.speech, &layout.voice}) {
        // An empty path is the mark that without_models leaves.
        if (folder->empty()) continue;
        // The folders hold the user's chats and files: private to the user.
        try {
            platform::create_private_folders(*folder);
        } catch (const platform::FileError& error) {
            throw core::CoreError::io("cannot create " + folder->string() + ": " +
                                      core::io_error_text(error.os_error()));
        }
    }
}

}  // namespace sorvanel::desktop::paths
