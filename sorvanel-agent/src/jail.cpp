#include "sorvanel/agent/jail.hpp"

// Every check opens its target relative to a descriptor of the grant root,
// and the kernel does the resolution with links, ".." and mount crossings
// refused (`platform::open_beneath`). So there is no moment between a check
// of a name and its use in which a swapped folder or a new link could point
// elsewhere: the name is resolved once, below the root, and the descriptor
// that comes back is what is read. Special files are looked at through an
// O_PATH descriptor, which does not open them, and are never opened.

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace sorvanel::agent::jail {
namespace {

namespace fs = std::filesystem;

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
constexpr int kLookFlags = O_PATH | O_NOFOLLOW;

FileStamp stamp_of(const struct stat& info) {
    return FileStamp{
        static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::uint64_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

JailError unreachable(const fs::path& shown, int error) {
    return JailError(Refusal::Unreachable,
                     fmt::format("{}: {}", core::text::from_utf8_lossy(shown.native()),
                                 core::io_error_text(error)));
}

// A lookup the kernel refused because it met a link or a mount is the link
// refusal; anything else says what the system said.
JailError refusal_of_lookup(const fs::path& shown, int error) {
    if (error == ELOOP || error == EXDEV) return JailError(Refusal::LinkOnPath);
    if (error == ENOENT) return JailError(Refusal::Missing);
    return unreachable(shown, error);
}

// A regular file with one name. A second name (a hard link) may be the
// name of a file outside every grant, and nothing tells where the other name
// lies, so such a file is not read.
bool is_ordinary_file(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Why a file that is not ordinary is refused.
JailError not_ordinary(const struct stat& info) {
    return JailError(S_ISREG(info.st_mode) ? Refusal::SeveralNames : Refusal::NotAnOrdinaryFile);
}

struct OpenedFile {
    platform::Fd fd;
    FileStamp stamp;
};

// Looks at the target without opening it, then opens it only when it is a
// regular file, and only if the descriptor reached the same file.
Outcome<OpenedFile> open_regular(const platform::Fd& root, const std::string& relative,
                                 const fs::path& shown) {
    const platform::Fd look = platform::open_beneath(root, relative, kLookFlags);
    if (!look.valid()) return refusal_of_lookup(shown, errno);
    struct stat seen {};
    if (::fstat(look.get(), &seen) != 0) return unreachable(shown, errno);
    if (S_ISLNK(seen.st_mode)) return JailError(Refusal::LinkOnPath);
    if (!is_ordinary_file(seen)) return not_ordinary(seen);
    platform::Fd fd = platform::open_beneath(root, relative, kReadFlags);
    if (!fd.valid()) return refusal_of_lookup(shown, errno);
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return unreachable(shown, errno);
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || !S_ISREG(now.st_mode))
        return JailError(Refusal::ChangedUnderneath);
    return OpenedFile{std::move(fd), stamp_of(now)};
}

// The checked pieces of a relative path, or the traversal refusal. Only
// what can name another place is refused: "..", a leading "/", a backslash
// (a separator elsewhere, an ordinary byte here, so it is refused rather
// than guessed at), NUL. Names such as "aux.c" or "10:30.md" are ordinary
// on Linux. Empty pieces from "a//b" or a trailing "/" name nothing.
std::optional<std::string> checked_pieces(std::string_view relative) {
    const std::string text = core::text::from_utf8_lossy(relative);
    if (text.find('\\') != std::string::npos || text.find('\0') != std::string::npos)
        return std::nullopt;
    if (!text.empty() && text.front() == '/') return std::nullopt;
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view piece = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return std::nullopt;
        if (!joined.empty()) joined += '/';
        joined += piece;
    }
    return joined;
}

std::vector<std::string> components_of(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        if (part.empty()) continue;  // a trailing separator
        parts.push_back(part.native());
    }
    return parts;
}

}  // namespace

std::string_view JailError::code() const {
    static constexpr std::array<std::string_view, 9> kCodes{
        "traversal",          "link_on_path", "outside_grant", "not_an_ordinary_file",
        "changed_underneath", "unreachable",  "missing",       "several_names",
        "timed_out"};
    return kCodes[static_cast<std::size_t>(m_refusal)];
}

std::string JailError::display() const {
    switch (m_refusal) {
        case Refusal::Traversal:
            return "that path tries to leave the folder you granted";
        case Refusal::LinkOnPath:
            return "that path goes through a link, and Sorvanel does not follow links out of a "
                   "granted folder";
        case Refusal::OutsideGrant:
            return "that path is outside every folder you granted";
        case Refusal::NotAnOrdinaryFile:
            return "that is not an ordinary file or folder, so Sorvanel will not read it";
        case Refusal::ChangedUnderneath:
            return "that path changed between being checked and being opened, so it was not read";
        case Refusal::Unreachable:
            return "that path could not be inspected: " + m_detail;
        case Refusal::Missing:
            return "that file or folder does not exist in the folders you granted";
        case Refusal::SeveralNames:
            return "that file has more than one name (a hard link), and Sorvanel reads only "
                   "files with a single name";
        case Refusal::TimedOut:
            return "reading that file took too long: " + m_detail;
    }
    return {};
}

core::CoreError JailError::to_core_error() const {
    const core::ErrorKind kind = m_refusal == Refusal::Unreachable || m_refusal == Refusal::Missing
                                     ? core::ErrorKind::NotFound
                                 : m_refusal == Refusal::TimedOut ? core::ErrorKind::Runtime
                                                                  : core::ErrorKind::Unsupported;
    return {kind, display(), "agent." + std::string(code())};
}

Jail::Jail() : m_shared(std::make_shared<Shared>()) {}

void Jail::replace_grants(const std::vector<core::FolderGrant>& grants) {
    std::vector<JailGrant> in_force;
    for (const auto& grant : grants) {
        if (grant.enabled) in_force.push_back(JailGrant{grant.id, fs::path(grant.path)});
    }
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->grants.swap(in_force);
    }
    m_shared->generation.fetch_add(1, std::memory_order_seq_cst);
}

std::vector<fs::path> Jail::snapshot() const {
    std::vector<fs::path> roots;
    std::shared_lock lock(m_shared->mutex);
    for (const auto& grant : m_shared->grants) roots.push_back(grant.root);
    return roots;
}

std::vector<JailGrant> Jail::grants() const {
    std::shared_lock lock(m_shared->mutex);
    return m_shared->grants;
}

std::uint64_t Jail::generation() const { return m_shared->generation.load(); }

namespace {

// File systems the kernel makes up from its own state. Reading them is not
// reading the user's files: /proc/kmsg consumes the kernel log, /proc/self
// is whichever process looks, and device nodes are not documents. Both the
// magic number and the mount's type name are asked, since devtmpfs reports
// the number of an ordinary tmpfs.
constexpr std::array<std::uint64_t, 16> kPseudoMagics{
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x1cd1,      // devpts
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x73636673,  // securityfs
    0x6165676c,  // pstore
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0xde5e81e4,  // efivarfs
    0x65735543,  // fusectl
    0x42494e4d,  // binfmt_misc
    0xf97cff8c,  // selinuxfs
    0x6e736673,  // nsfs
};
constexpr std::array<std::string_view, 20> kPseudoTypes{
    "proc",        "sysfs",      "devtmpfs",  "devpts", "debugfs",    "tracefs",  "cgroup",
    "cgroup2",     "securityfs", "pstore",    "bpf",    "configfs",   "efivarfs", "fusectl",
    "binfmt_misc", "mqueue",     "selinuxfs", "nsfs",   "rpc_pipefs", "hugetlbfs"};

// The type name of the mount that holds `path`, from /proc/self/mountinfo.
std::optional<std::string> mount_type(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0 ||
        !(info.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    const std::string id = std::to_string(info.stx_mnt_id) + " ";
    while (std::getline(mounts, line)) {
        if (!line.starts_with(id)) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) return std::nullopt;
        const std::size_t start = dash + 3;
        return line.substr(start, line.find(' ', start) - start);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> pseudo_file_system(const fs::path& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) == 0 &&
        std::find(kPseudoMagics.begin(), kPseudoMagics.end(),
                  static_cast<std::uint64_t>(info.f_type)) != kPseudoMagics.end())
        return mount_type(path).value_or("a system file system");
    auto type = mount_type(path);
    if (type && std::find(kPseudoTypes.begin(), kPseudoTypes.end(), *type) != kPseudoTypes.end())
        return type;
    return std::nullopt;
}

core::FolderGrant prepare_grant(std::string_view path, std::int64_t created_at) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) {
        throw core::CoreError::not_found(
            fmt::format("cannot open {}: {}", path, core::io_error_text(ec.value())));
    }
    if (!fs::is_directory(canonical, ec)) {
        throw core::CoreError::invalid_input(fmt::format("{} is not a folder", path));
    }
    if (!canonical.has_relative_path()) {
        throw core::CoreError::invalid_input(
            "Sorvanel will not take the whole filesystem as one folder. Choose the project or "
            "documents folder you actually want it to see.");
    }
    if (const auto pseudo = pseudo_file_system(canonical)) {
        throw core::CoreError::invalid_input(fmt::format(
            "{} holds the system's own view of itself ({}), not files of yours; Sorvanel does not "
            "take it as a folder",
            path, *pseudo));
    }
    // A stored path is text; one that is not valid UTF-8 could not be stored
    // as it is and would name another folder when read back.
    if (!core::text::is_valid_utf8(canonical.native())) {
        throw core::CoreError::invalid_input(
            fmt::format("{} has a name that is not valid UTF-8; rename it to grant it",
                        core::text::from_utf8_lossy(canonical.native())));
    }
    core::FolderGrant grant;
    grant.id = core::ids::uuid_v4();
    grant.path = canonical.native();
    grant.label = canonical.filename().native();
    grant.enabled = true;
    grant.available = true;
    grant.created_at = created_at;
    return grant;
}

Outcome<std::shared_ptr<const platform::Fd>> open_root(const fs::path& root) {
    platform::Fd fd = platform::open_fd(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd.valid()) {
        const int error = errno;
        // O_DIRECTORY answers a link with "not a folder"; say what it is.
        struct stat info {};
        if (::lstat(root.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return JailError(Refusal::LinkOnPath);
        // A granted folder that is gone says where it was.
        if (error == ENOENT) return unreachable(root, error);
        return refusal_of_lookup(root, error);
    }
    // The kernel's own name of the open folder must be the stored root: if a
    // folder on the way became a link, the descriptor is somewhere else.
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n >= 0) {
        if (std::string_view(target.data(), static_cast<std::size_t>(n)) != root.native())
            return JailError(Refusal::LinkOnPath);
    } else {
        // Without /proc, the folder the name leads to now must be the one opened.
        const auto opened = platform::identity_of(fd);
        if (!opened || opened != platform::identity_of(root)) return JailError(Refusal::LinkOnPath);
    }
    return std::make_shared<const platform::Fd>(std::move(fd));
}

Outcome<CheckedPath> check_path(const fs::path& root, std::string_view relative) {
    if (!checked_pieces(relative)) return JailError(Refusal::Traversal);
    auto root_fd = open_root(root);
    if (!root_fd) return root_fd.error();
    return check_path_at(root_fd.value(), root, relative);
}

Outcome<CheckedPath> check_path_at(const std::shared_ptr<const platform::Fd>& root_fd,
                                   const fs::path& root, std::string_view relative) {
    const auto pieces = checked_pieces(relative);
    if (!pieces) return JailError(Refusal::Traversal);
    const fs::path shown = pieces->empty() ? root : root / *pieces;

    const platform::Fd look = platform::open_beneath(*root_fd, *pieces, kLookFlags);
    if (!look.valid()) return refusal_of_lookup(shown, errno);
    struct stat seen {};
    if (::fstat(look.get(), &seen) != 0) return unreachable(shown, errno);
    CheckedPath checked{stamp_of(seen), EntryKind::Folder, shown, nullptr, root_fd, *pieces};
    if (S_ISDIR(seen.st_mode)) return checked;
    if (S_ISLNK(seen.st_mode)) return JailError(Refusal::LinkOnPath);
    if (!is_ordinary_file(seen)) return not_ordinary(seen);

    checked.kind = EntryKind::File;
    platform::Fd fd = platform::open_beneath(*root_fd, *pieces, kReadFlags);
    // A file that cannot be opened now (no read right) still passes; the
    // open that follows reports why it cannot be read.
    if (!fd.valid()) return checked;
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0 && stamp_of(now) != checked.stamp)
        return JailError(Refusal::ChangedUnderneath);
    checked.file = std::make_shared<const platform::Fd>(std::move(fd));
    return checked;
}

std::string path_components(const fs::path& relative) {
    std::string joined;
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (!joined.empty()) joined += '/';
        joined += name == "/" ? std::string("\\") : core::text::from_utf8_lossy(name);
    }
    return joined;
}

std::optional<fs::path> rest_below(const fs::path& path, const fs::path& root) {
    const auto parts = components_of(path);
    const auto root_parts = components_of(root);
    if (root_parts.empty() || parts.size() < root_parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        if (parts[i] != root_parts[i]) return std::nullopt;
    }
    fs::path rest;
    for (std::size_t i = root_parts.size(); i < parts.size(); ++i) rest /= parts[i];
    return rest;
}

Outcome<ResolvedPath> resolve_path(const std::vector<fs::path>& roots, std::string_view path) {
    const fs::path given{std::string(path)};
    std::optional<JailError> remembered;
    const auto remember = [&](const JailError& error) {
        if (!remembered && error.refusal() != Refusal::OutsideGrant) remembered = error;
    };
    for (const auto& root : roots) {
        if (const auto rest = rest_below(given, root)) {
            auto checked = check_path(root, path_components(*rest));
            if (checked) return ResolvedPath{root, std::move(checked.value())};
            remember(checked.error());
        }
        if (!given.is_absolute()) {
            auto checked = check_path(root, path);
            if (checked) return ResolvedPath{root, std::move(checked.value())};
            remember(checked.error());
        }
    }
    return remembered.value_or(JailError(Refusal::OutsideGrant));
}

std::vector<std::pair<std::string, CheckedPath>> reachable_grants(
    const std::vector<JailGrant>& grants) {
    std::vector<std::pair<std::string, CheckedPath>> reachable;
    for (const auto& grant : grants) {
        auto checked = check_path(grant.root, ".");
        if (checked) reachable.emplace_back(grant.id, std::move(checked.value()));
    }
    return reachable;
}

Outcome<std::shared_ptr<const platform::Fd>> open_checked(const CheckedPath& checked) {
    if (checked.kind == EntryKind::Folder || !checked.root)
        return JailError(Refusal::NotAnOrdinaryFile);
    const auto changed = [&] {
        core::log::warn(kLogTarget,
                        "the file changed between being checked and being opened; refusing to "
                        "read it",
                        {{"path", core::text::from_utf8_lossy(checked.path.native())}});
        return JailError(Refusal::ChangedUnderneath);
    };
    if (checked.file) {
        // The handle must not have been written to since, and the name must
        // still lead to it: looking without opening is enough for that.
        struct stat info {};
        if (::fstat(checked.file->get(), &info) != 0) return unreachable(checked.path, errno);
        if (stamp_of(info) != checked.stamp) return changed();
        const platform::Fd look =
            platform::open_beneath(*checked.root, checked.relative, kLookFlags);
        struct stat seen {};
        if (!look.valid() || ::fstat(look.get(), &seen) != 0 ||
            static_cast<std::uint64_t>(seen.st_dev) != checked.stamp.device ||
            static_cast<std::uint64_t>(seen.st_ino) != checked.stamp.inode)
            return changed();
        return checked.file;
    }
    // Nothing was opened during the check: open now, through the same
    // checks, and compare with what was seen then.
    auto now = open_regular(*checked.root, checked.relative, checked.path);
    if (!now) {
        const Refusal refusal = now.error().refusal();
        if (refusal == Refusal::Unreachable || refusal == Refusal::NotAnOrdinaryFile ||
            refusal == Refusal::SeveralNames)
            return now.error();
        return changed();
    }
    if (now.value().stamp != checked.stamp) return changed();
    return std::make_shared<const platform::Fd>(std::move(now.value().fd));
}

}  // namespace sorvanel::agent::jail
