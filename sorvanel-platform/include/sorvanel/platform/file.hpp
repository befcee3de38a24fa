#pragma once

// The one file layer every module reads and writes through: an owned
// descriptor, a bounded read of a whole regular file, and the replacement of
// a file through a temporary name. The guards live here once: a FIFO or
// device never blocks a read nor gets replaced by a write, a read never takes
// more memory than its caller allows, and a replaced file is on disk before
// the call returns.

#include "sorvanel/core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::platform {

// An open descriptor, closed when its owner ends. Move-only.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // Hands the descriptor over; this owner then holds none.
    int release() noexcept;
    void reset(int fd = -1) noexcept;
    // Closes now and reports the result (0 or the errno value): a deferred
    // write error can surface only here.
    int close() noexcept;

private:
    int m_fd = -1;
};

// open(2) with O_CLOEXEC added. An invalid `Fd` on failure, errno set.
Fd open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0);
// openat(2) below `folder`, with O_CLOEXEC added.
Fd open_fd_at(const Fd& folder, const std::string& name, int flags, unsigned mode = 0);

// A failed file operation. `Os` carries the system's error; `NotRegular` and
// `TooLarge` are refusals of what was found at the path.
class FileError : public core::CoreError {
public:
    enum class Problem { Os, NotRegular, TooLarge };

    static FileError os(std::string_view context, const std::filesystem::path& path, int error);
    static FileError not_regular(const std::filesystem::path& path);
    static FileError too_large(const std::filesystem::path& path, std::uint64_t size,
                               std::uint64_t limit);

    Problem problem() const noexcept { return m_problem; }
    // The errno value of an `Os` failure, 0 otherwise.
    int os_error() const noexcept { return m_os_error; }
    // For `TooLarge`: the size found, or the bytes read once it passed the limit.
    std::uint64_t size() const noexcept { return m_size; }

private:
    FileError(core::ErrorKind kind, std::string message, Problem problem, int os_error,
              std::uint64_t size);
    Problem m_problem;
    int m_os_error;
    std::uint64_t m_size;
};

// The whole content of a regular file of at most `max_bytes`. The file is
// opened non-blocking, so a FIFO or terminal at the path is refused instead
// of waiting for a writer. Files whose size the system reports as 0 (those
// of /proc) are read to their end all the same. Throws `FileError`.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same for `name` below an open folder.
std::string read_file_at(const Fd& folder, const std::string& name, std::size_t max_bytes);
// The same for a descriptor the caller opened; `shown` names it in messages.
// Any `Os` failure here is one of reading.
std::string read_file(const Fd& fd, const std::filesystem::path& shown, std::size_t max_bytes);
// Nothing on any failure, for readers to whom a missing or unusable file and
// an unreadable one mean the same.
std::optional<std::string> try_read_file(const std::filesystem::path& path, std::size_t max_bytes);
std::optional<std::string> try_read_file_at(const Fd& folder, const std::string& name,
                                            std::size_t max_bytes);

// Whether a replaced file keeps the permission bits of the file it replaces.
// A new file, and every file under `No`, gets the creation mode the caller
// gives, less the umask.
enum class KeepMode { No, Yes };
// A link at the path: `Follow` writes the file it points to (as opening the
// path would), `ReplaceLink` puts the new file in place of the link itself.
// A dangling link is replaced either way.
enum class Links { Follow, ReplaceLink };

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;
// The usual mode of a file the user will open in other programs.
inline constexpr unsigned kSharedFileMode = 0666;

// Where a replacement lands: the folder, held open, and the name in it. Every
// step after opening goes through the folder's descriptor, so a folder
// swapped for a link meanwhile cannot redirect the write.
struct ReplaceTarget {
    Fd folder;
    std::string name;
    std::filesystem::path path;  // as resolved, for messages
};

// Opens the folder a replacement of `path` writes into. Throws `FileError`.
ReplaceTarget open_replace_target(const std::filesystem::path& path, Links links);

// Writes `bytes` to a new file with an unused temporary name beside the
// target (created exclusively), forces it to disk, renames it over the
// target and forces the folder to disk; the temporary file is removed on
// any failure, so the earlier file stays whole. A target that exists and is
// neither a regular file nor a link (a FIFO, a device, a folder) is refused
// before anything is written. Throws `FileError`.
void replace_file_at(const ReplaceTarget& target, std::string_view bytes, KeepMode keep_mode,
                     unsigned new_mode);
void replace_file(const std::filesystem::path& path, std::string_view bytes, KeepMode keep_mode,
                  Links links, unsigned new_mode = kPrivateFileMode);

// Which file a path or descriptor is, independent of the names leading to it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);
std::optional<FileIdentity> identity_of(const Fd& fd);

// Whether the open folder is one of `folders` or lies anywhere below one,
// found by walking up through ".." from the descriptor itself: no name is
// looked up again, so a path swapped meanwhile changes nothing. A folder
// whose parent cannot be opened counts as lying within.
bool lies_within(const Fd& folder, const std::vector<FileIdentity>& folders);

// How `open_beneath` resolves a path. `Auto` uses openat2(2) and falls back
// to the component walk when the kernel refuses it (too old, or a seccomp
// filter); `Walk` forces the walk, so that it can be tested on any kernel.
enum class BeneathMethod { Auto, Walk };

// Opens `relative` (components separated by "/", no leading "/") below the
// open folder `root`, never leaving it: a "..", a symbolic link anywhere on
// the way (the last component included) or a mount crossing (a bind mount
// too) fails with ELOOP or EXDEV instead of being followed. With O_PATH and
// O_NOFOLLOW in `flags` a trailing link is opened as the link itself, for
// the caller to see and refuse. O_CLOEXEC is added. An invalid `Fd` on
// failure, errno set.
Fd open_beneath(const Fd& root, std::string_view relative, int flags,
                BeneathMethod method = BeneathMethod::Auto);

// Creates `path` and any missing folder above it, each new one 0700; folders
// that already exist keep their mode. Throws `FileError` (also when something
// other than a folder is in the way).
void create_private_folders(const std::filesystem::path& path);

// Creates `path` as an empty file 0600 when nothing is there; an existing
// file is left as it is. Throws `FileError`.
void create_private_file(const std::filesystem::path& path);

}  // namespace sorvanel::platform
