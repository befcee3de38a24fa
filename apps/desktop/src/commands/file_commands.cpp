#include "commands/file_commands.hpp"

#include "app/state.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/path.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/platform/file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::desktop::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kSavedExtensions{"md", "json", "txt"};

[[noreturn]] void fail_to_save(int errno_value) {
    throw core::CoreError::io(
        fmt::format("cannot save the file: {}", core::io_error_text(errno_value)));
}

// The program's own folders as the system identifies them; a folder that
// does not exist (yet) holds nothing to protect.
std::vector<platform::FileIdentity> own_folders(const DataLayout& layout) {
    std::vector<platform::FileIdentity> folders;
    for (const fs::path* own :
         {&layout.root, &layout.models, &layout.speech, &layout.voice, &layout.plugins}) {
        if (own->empty()) continue;
        if (const auto identity = platform::identity_of(*own)) folders.push_back(*identity);
    }
    return folders;
}

// The check is made on the open folder itself, the one the file is then
// written through: a folder swapped for a link after the check cannot
// redirect the write.
void refuse_own_folders(const std::vector<platform::FileIdentity>& own, const platform::Fd& folder,
                        const fs::path& shown) {
    if (platform::lies_within(folder, own)) {
        throw core::CoreError::permission_denied(fmt::format(
            "{} holds Sorvanel's own files; save to a folder of your own", shown.string()));
    }
}

// A file the user may not write stays as it is (the rename alone would
// replace it, since only the folder's rights count for that).
void refuse_read_only(const platform::ReplaceTarget& target) {
    struct stat existing {};
    if (::fstatat(target.folder.get(), target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode) &&
        ::faccessat(target.folder.get(), target.name.c_str(), W_OK, 0) != 0) {
        fail_to_save(errno);
    }
}

// This command takes no application state of its own: it reads the data
// layout only to keep its own folders out of reach, when there is one.
core::json::Json save_text_file_body(Call& call) {
    const std::string path = call.args().path("path");
    const std::string contents = call.args().text("contents");
    const auto state = call.app().try_state<state::AppState>();
    save_text_file(state ? state->layout : DataLayout{}, path, contents);
    return path;
}

}  // namespace

void save_text_file(const DataLayout& layout, std::string_view path, std::string_view contents) {
    if (!core::path::is_absolute(path) || path.find('\0') != std::string_view::npos) {
        throw core::CoreError::invalid_input("a file is saved to a full path");
    }
    if (contents.size() > kMaxSavedTextBytes) {
        const auto shown = core::size_beside_limit(contents.size(), kMaxSavedTextBytes);
        throw core::CoreError::invalid_input(fmt::format(
            "this export is {}, and Sorvanel writes up to {} here", shown.size, shown.limit));
    }
    const std::string extension = core::text::to_lower(core::path::extension(path).value_or(""));
    if (std::find(kSavedExtensions.begin(), kSavedExtensions.end(), extension) ==
        kSavedExtensions.end()) {
        throw core::CoreError::invalid_input(
            fmt::format("Sorvanel saves .md, .json and .txt files, not .{}", extension));
    }
    // An absolute path with an extension always has a parent.
    const fs::path parent(core::path::parent(path).value_or("/"));
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) {
        throw core::CoreError::invalid_input(fmt::format("{} is not a folder", parent.string()));
    }
    const auto own = own_folders(layout);
    // A link in one of the program's own folders does not lead out of it.
    const platform::Fd requested_folder = platform::open_fd(parent, O_PATH | O_DIRECTORY);
    if (!requested_folder.valid()) fail_to_save(errno);
    refuse_own_folders(own, requested_folder, parent);
    try {
        // Saving to a link writes the file it points to, as opening it would.
        const platform::ReplaceTarget target =
            platform::open_replace_target(fs::path(std::string(path)), platform::Links::Follow);
        refuse_own_folders(own, target.folder, target.path.parent_path());
        refuse_read_only(target);
        // A file that is replaced keeps its permissions; a new one gets the
        // usual ones from the umask.
        platform::replace_file_at(target, contents, platform::KeepMode::Yes,
                                  platform::kSharedFileMode);
    } catch (const platform::FileError& error) {
        if (error.problem() == platform::FileError::Problem::Os) fail_to_save(error.os_error());
        // Replacing a FIFO or device with a plain file would break whatever
        // uses it; with enough rights, a file of the system's own.
        throw core::CoreError::invalid_input(
            fmt::format("{} is not a regular file; Sorvanel saves to files only", path));
    }
}

void register_file_commands(CommandRegistry& registry) {
    registry.add("save_text_file", save_text_file_body);
}

}  // namespace sorvanel::desktop::commands
