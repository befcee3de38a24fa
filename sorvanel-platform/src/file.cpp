#include "sorvanel/platform/file.hpp"

// A replacement never writes through the name it replaces: the new bytes go
// to a file created exclusively (O_EXCL, O_NOFOLLOW) under a fresh name in
// the same folder, and only a rename puts it in place. The rename is atomic,
// so a reader sees the old file or the new one; the file is synced before it
// and the folder after it, so after a crash the name holds one of the two
// whole. Every step goes through one descriptor of the folder.

#include "sorvanel/core/ids.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sorvanel::platform {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string read_file(const Fd& fd, const fs::path& shown, std::size_t max_bytes) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw FileError::os("cannot read", shown, errno);
    if (!S_ISREG(info.st_mode)) throw FileError::not_regular(shown);
    const auto declared = static_cast<std::uint64_t>(info.st_size);
    if (declared > max_bytes) throw FileError::too_large(shown, declared, max_bytes);

    std::string content;
    content.reserve(static_cast<std::size_t>(declared));
    std::array<char, 65536> buffer;
    for (;;) {
        // One byte beyond the limit is enough to tell that a file grew past it.
        const std::size_t room = max_bytes - std::min(max_bytes, content.size()) + 1;
        const ssize_t n = ::read(fd.get(), buffer.data(), std::min(buffer.size(), room));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError::os("cannot read", shown, errno);
        }
        if (n == 0) return content;
        content.append(buffer.data(), static_cast<std::size_t>(n));
        if (content.size() > max_bytes)
            throw FileError::too_large(shown, content.size(), max_bytes);
    }
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

std::string fresh_temporary_name() {
    std::string id = core::ids::uuid_v4();
    std::erase(id, '-');
    return ".sorvanel-" + id + ".tmp";
}

void write_all(const Fd& fd, std::string_view bytes, const fs::path& shown) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError::os("cannot write", shown, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Removes the temporary file unless it was renamed into place.
class TemporaryName {
public:
    TemporaryName(const Fd& folder, std::string name) : m_folder(folder), m_name(std::move(name)) {}
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() {
        if (!m_placed) ::unlinkat(m_folder.get(), m_name.c_str(), 0);
    }
    const std::string& name() const { return m_name; }
    void placed() { m_placed = true; }

private:
    const Fd& m_folder;
    std::string m_name;
    bool m_placed = false;
};

}  // namespace

Fd::~Fd() { reset(); }

Fd::Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
}

int Fd::release() noexcept { return std::exchange(m_fd, -1); }

void Fd::reset(int fd) noexcept {
    if (m_fd >= 0 && m_fd != fd) ::close(m_fd);
    m_fd = fd;
}

int Fd::close() noexcept {
    if (m_fd < 0) return 0;
    // Linux releases the descriptor even when close reports an error, so it
    // is never closed twice.
    const int result = ::close(std::exchange(m_fd, -1)) == 0 ? 0 : errno;
    return result == EINTR ? 0 : result;
}

Fd open_fd(const fs::path& path, int flags, unsigned mode) {
    return Fd(::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}

Fd open_fd_at(const Fd& folder, const std::string& name, int flags, unsigned mode) {
    return Fd(::openat(folder.get(), name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}

FileError::FileError(core::ErrorKind kind, std::string message, Problem problem, int os_error,
                     std::uint64_t size)
    : core::CoreError(kind, std::move(message)),
      m_problem(problem),
      m_os_error(os_error),
      m_size(size) {}

FileError FileError::os(std::string_view context, const fs::path& path, int error) {
    return FileError(core::ErrorKind::Io,
                     std::string(context) + " " + path.string() + ": " + core::io_error_text(error),
                     Problem::Os, error, 0);
}

FileError FileError::not_regular(const fs::path& path) {
    return FileError(core::ErrorKind::InvalidInput, path.string() + " is not a regular file",
                     Problem::NotRegular, 0, 0);
}

FileError FileError::too_large(const fs::path& path, std::uint64_t size, std::uint64_t limit) {
    return FileError(core::ErrorKind::InvalidInput,
                     path.string() + " is larger than " + std::to_string(limit) + " bytes",
                     Problem::TooLarge, 0, size);
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    const Fd fd = open_fd(path, kReadFlags);
    if (!fd.valid()) throw FileError::os("cannot open", path, errno);
    return read_file(fd, path, max_bytes);
}

std::string read_file_at(const Fd& folder, const std::string& name, std::size_t max_bytes) {
    const Fd fd = open_fd_at(folder, name, kReadFlags);
    if (!fd.valid()) throw FileError::os("cannot open", name, errno);
    return read_file(fd, name, max_bytes);
}

std::optional<std::string> try_read_file(const fs::path& path, std::size_t max_bytes) {
    try {
        return read_file(path, max_bytes);
    } catch (const FileError&) {
        return std::nullopt;  // the caller has said that every failure means "no file"
    }
}

std::optional<std::string> try_read_file_at(const Fd& folder, const std::string& name,
                                            std::size_t max_bytes) {
    try {
        return read_file_at(folder, name, max_bytes);
    } catch (const FileError&) {
        return std::nullopt;  // as above
    }
}

ReplaceTarget open_replace_target(const fs::path& path, Links links) {
    fs::path resolved = path;
    if (links == Links::Follow) {
        std::error_code ec;
        if (fs::is_symlink(path, ec)) {
            fs::path target = fs::canonical(path, ec);
            if (!ec) resolved = std::move(target);  // a dangling link is replaced itself
        }
    }
    const std::string name = resolved.filename().string();
    if (name.empty() || name == "." || name == "..")
        throw FileError::os("cannot write", path, EISDIR);
    const fs::path parent = resolved.has_parent_path() ? resolved.parent_path() : fs::path(".");
    Fd folder = open_fd(parent, O_RDONLY | O_DIRECTORY);
    if (!folder.valid()) throw FileError::os("cannot open", parent, errno);
    return ReplaceTarget{std::move(folder), name, std::move(resolved)};
}

void replace_file_at(const ReplaceTarget& target, std::string_view bytes, KeepMode keep_mode,
                     unsigned new_mode) {
    const int folder = target.folder.get();
    struct stat existing {};
    const bool exists = ::fstatat(folder, target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) throw FileError::os("cannot write", target.path, errno);
    // Renaming over a FIFO or device would turn it into a plain file; with
    // enough rights, one of the system's own.
    if (exists && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
        throw FileError::not_regular(target.path);

    std::string chosen_name;
    Fd file;
    // A name taken by another writer is simply passed over.
    for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
        chosen_name = fresh_temporary_name();
        file = open_fd_at(target.folder, chosen_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                          new_mode);
        if (!file.valid() && errno != EEXIST)
            throw FileError::os("cannot write", target.path, errno);
    }
    if (!file.valid()) throw FileError::os("cannot write", target.path, EEXIST);
    TemporaryName temporary(target.folder, std::move(chosen_name));

    if (keep_mode == KeepMode::Yes && exists && S_ISREG(existing.st_mode) &&
        ::fchmod(file.get(), existing.st_mode & 07777) != 0)
        throw FileError::os("cannot write", target.path, errno);
    write_all(file, bytes, target.path);
    if (::fsync(file.get()) != 0) throw FileError::os("cannot write", target.path, errno);
    if (const int error = file.close(); error != 0)
        throw FileError::os("cannot write", target.path, error);
    if (::renameat(folder, temporary.name().c_str(), folder, target.name.c_str()) != 0)
        throw FileError::os("cannot write", target.path, errno);
    temporary.placed();
    // The new name is durable only once the folder is. Some file systems
    // cannot sync a folder at all (EINVAL); there the rename is all there is.
    if (::fsync(folder) != 0 && errno != EINVAL)
        throw FileError::os("cannot write", target.path, errno);
}

void replace_file(const fs::path& path, std::string_view bytes, KeepMode keep_mode, Links links,
                  unsigned new_mode) {
    replace_file_at(open_replace_target(path, links), bytes, keep_mode, new_mode);
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<FileIdentity> identity_of(const Fd& fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

bool lies_within(const Fd& folder, const std::vector<FileIdentity>& folders) {
    auto here = identity_of(folder);
    Fd current;
    const Fd* at = &folder;
    // Deeper than any real tree; a loop of bind mounts must not spin forever.
    for (int depth = 0; depth < 4096; ++depth) {
        if (!here) return true;
        if (std::find(folders.begin(), folders.end(), *here) != folders.end()) return true;
        // O_PATH needs only the right to pass through, not to list.
        Fd parent = open_fd_at(*at, "..", O_PATH | O_DIRECTORY);
        if (!parent.valid()) return true;
        const auto above = identity_of(parent);
        if (above == here) return false;  // the root is its own parent
        current = std::move(parent);
        at = &current;
        here = above;
    }
    return true;
}

namespace {

// The mount a descriptor lies on; a bind mount of the same file system has
// the same st_dev but its own mount id.
std::optional<std::uint64_t> mount_id(int fd) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0 ||
        (info.stx_mask & STATX_MNT_ID) == 0)
        return std::nullopt;
    return info.stx_mnt_id;
}

// The pieces of a relative path; empty pieces (a doubled or trailing "/")
// and "." name nothing and are dropped.
std::vector<std::string> beneath_pieces(std::string_view relative) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view piece = relative.substr(start, end - start);
        if (!piece.empty() && piece != ".") pieces.emplace_back(piece);
        start = end + 1;
    }
    return pieces;
}

Fd fail_with(int error) {
    errno = error;
    return Fd();
}

// One component at a time with O_NOFOLLOW, for kernels without openat2.
// Each step is opened as O_PATH first and looked at through its descriptor,
// so a link or a mount is refused before anything behind it is touched; the
// last one is then opened for real in the folder already held, and must be
// the file that was looked at.
Fd open_beneath_by_walk(const Fd& root, std::string_view relative, int flags) {
    const auto root_mount = mount_id(root.get());
    const std::vector<std::string> pieces = beneath_pieces(relative);
    Fd folder = open_fd_at(root, ".", O_PATH | O_DIRECTORY);
    if (!folder.valid()) return Fd();
    if (pieces.empty()) return open_fd_at(root, ".", flags);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] == "..") return fail_with(EXDEV);
        const bool last = i + 1 == pieces.size();
        Fd next = open_fd_at(folder, pieces[i], O_PATH | O_NOFOLLOW);
        if (!next.valid()) return Fd();
        struct stat seen {};
        if (::fstat(next.get(), &seen) != 0) return Fd();
        if (S_ISLNK(seen.st_mode)) {
            if (last && (flags & O_PATH) && (flags & O_NOFOLLOW)) return next;
            return fail_with(ELOOP);
        }
        if (mount_id(next.get()) != root_mount) return fail_with(EXDEV);
        if (!last) {
            if (!S_ISDIR(seen.st_mode)) return fail_with(ENOTDIR);
            folder = std::move(next);
            continue;
        }
        if ((flags & O_DIRECTORY) && !S_ISDIR(seen.st_mode)) return fail_with(ENOTDIR);
        if (flags & O_PATH) return next;
        Fd opened = open_fd_at(folder, pieces[i], flags | O_NOFOLLOW);
        if (!opened.valid()) return Fd();
        struct stat now {};
        if (::fstat(opened.get(), &now) != 0) return Fd();
        if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return fail_with(ESTALE);
        return opened;
    }
    return Fd();  // not reached: the last piece returns
}

}  // namespace

Fd open_beneath(const Fd& root, std::string_view relative, int flags, BeneathMethod method) {
    // Kernels before 5.6 do not know the call; some sandboxes filter it.
    static std::atomic<bool> openat2_refused{false};
    if (method == BeneathMethod::Auto && !openat2_refused.load(std::memory_order_relaxed)) {
        std::string path(relative.empty() ? std::string_view(".") : relative);
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve =
            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 64; ++attempt) {
            const long fd = ::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how);
            if (fd >= 0) return Fd(static_cast<int>(fd));
            // A rename anywhere on the system during the lookup makes the
            // kernel give up rather than risk a wrong answer; ask again.
            if (errno == EAGAIN || errno == EINTR) continue;
            if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return Fd();
            openat2_refused.store(true, std::memory_order_relaxed);
            return open_beneath_by_walk(root, relative, flags);
        }
        return Fd();  // errno is still EAGAIN
    }
    return open_beneath_by_walk(root, relative, flags);
}

void create_private_folders(const fs::path& path) {
    if (path.empty()) return;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) throw FileError::os("cannot create", path, ENOTDIR);
        return;
    }
    if (path.has_parent_path() && path.parent_path() != path)
        create_private_folders(path.parent_path());
    if (::mkdir(path.c_str(), kPrivateFolderMode) != 0) {
        const int error = errno;
        // Another thread or program may have made it meanwhile.
        if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
        throw FileError::os("cannot create", path, error);
    }
}

void create_private_file(const fs::path& path) {
    // Read-only is enough to create it, and leaves an existing file's rights
    // for its real user to judge.
    Fd fd = open_fd(path, O_RDONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, kPrivateFileMode);
    if (!fd.valid()) throw FileError::os("cannot create", path, errno);
    if (const int error = fd.close(); error != 0) throw FileError::os("cannot create", path, error);
}

}  // namespace sorvanel::platform
