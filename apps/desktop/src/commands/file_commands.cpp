#include "commands/file_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/path.hpp"
#include "sorvanel/core/text.hpp"
#include "state.hpp"

namespace sorvanel::desktop::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kSavedExtensions{"md", "json", "txt"};
constexpr std::uint64_t kBytesPerMb = 1'048'576;

[[noreturn]] void fail_to_save(int errno_value) {
    throw core::CoreError::io(
        fmt::format("cannot save the file: {}", core::io_error_text(errno_value)));
}

// The folder with links resolved; a folder that does not exist (yet) is
// taken as written, made absolute and normal.
fs::path resolved_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::canonical(folder, ec);
    return ec ? fs::absolute(folder).lexically_normal() : resolved;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    const auto outer_end =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first;
    // A trailing separator shows up as one empty last component.
    return outer_end == outer.end() || (std::next(outer_end) == outer.end() && outer_end->empty());
}

void refuse_own_folders(const DataLayout& layout, const fs::path& parent) {
    const fs::path target_folder = resolved_folder(parent);
    for (const fs::path* own :
         {&layout.root, &layout.models, &layout.speech, &layout.voice, &layout.plugins}) {
        if (!own->empty() && is_within(target_folder, resolved_folder(*own))) {
            throw core::CoreError::permission_denied(fmt::format(
                "{} holds Sorvanel's own files; save to a folder of your own", parent.string()));
        }
    }
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    int get() const { return m_fd; }
    // The result of close(2): a deferred write error can surface only here.
    int close() {
        const int result = m_fd >= 0 ? ::close(m_fd) : 0;
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : m_path(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!m_kept) {
            ::unlink(m_path.c_str());
        }
    }
    const fs::path& path() const { return m_path; }
    void keep() { m_kept = true; }

private:
    fs::path m_path;
    bool m_kept = false;
};

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_to_save(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Writes beside the target and renames over it: the rename either replaces
// the old file whole or leaves it untouched.
// Saving to a link writes the file it points to, as opening it would.
fs::path resolve_link(const fs::path& requested) {
    std::error_code ec;
    if (!fs::is_symlink(requested, ec) || !fs::exists(requested, ec)) return requested;
    fs::path target = fs::canonical(requested, ec);
    return ec ? requested : target;
}

void replace_file(const fs::path& target, std::string_view contents) {
    const fs::path folder = target.parent_path();
    // A file the user may not write stays as it is.
    if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) {
        fail_to_save(errno);
    }
    TemporaryFile temporary(folder / (".sorvanel-save-" + core::ids::request_id()));
    FileDescriptor file(::open(temporary.path().c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (file.get() < 0) {
        fail_to_save(errno);
    }
    // A file that is replaced keeps its permissions; a new one gets the usual
    // ones from the umask.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(file.get(), existing.st_mode & 07777);
    }
    write_all(file.get(), contents);
    // On disk before the rename: otherwise a crash soon after could leave an
    // empty file where the earlier one was.
    if (::fsync(file.get()) != 0) {
        fail_to_save(errno);
    }
    if (file.close() != 0) {
        fail_to_save(errno);
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        fail_to_save(errno);
    }
    temporary.keep();
}

// This command takes no application state of its own: it reads the data
// layout only to keep its own folders out of reach, when there is one.
core::json::Json save_text_file_body(Call& call) {
    const std::string path = call.args().text("path");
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
        throw core::CoreError::invalid_input(
            fmt::format("this export is {} MB, and Sorvanel writes up to {} MB here",
                        contents.size() / kBytesPerMb, kMaxSavedTextBytes / kBytesPerMb));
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
    refuse_own_folders(layout, parent);
    const fs::path target = resolve_link(fs::path(std::string(path)));
    refuse_own_folders(layout, target.parent_path());
    replace_file(target, contents);
}

void register_file_commands(CommandRegistry& registry) {
    registry.add("save_text_file", save_text_file_body);
}

}  // namespace sorvanel::desktop::commands
