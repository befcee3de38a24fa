#pragma once

// The path jail: the file agent reads only inside the folders the user
// granted, and every path it is given, by the model or by the user, passes
// here before anything is listed, opened or read. A path is never looked up
// by name from the top again: the grant's folder is opened and confirmed to
// be the stored root, and everything below it is opened relative to that
// descriptor by the kernel with links, ".." and mount crossings refused, so
// a link, a rename race or a bind mount cannot lead outside. What is read is
// read through the descriptor that was checked.

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/folder_grant.hpp"
#include "sorvanel/platform/file.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sorvanel::agent::jail {

inline constexpr const char* kLogTarget = "sorvanel_agent::jail";

// Why a path was refused, in the order the codes are documented.
enum class Refusal {
    Traversal,
    LinkOnPath,
    OutsideGrant,
    NotAnOrdinaryFile,
    ChangedUnderneath,
    Unreachable,
    // A name that leads nowhere inside a granted folder.
    Missing,
    // A regular file with more than one name (a hard link): its other name
    // may lie outside every grant, so it is not read.
    SeveralNames,
    // Reading it ran out of time; the detail says how long was waited.
    TimedOut,
};

class JailError {
public:
    explicit JailError(Refusal refusal, std::string detail = {})
        : m_refusal(refusal), m_detail(std::move(detail)) {}

    Refusal refusal() const noexcept { return m_refusal; }
    // "traversal", "link_on_path", ... (callers put "agent." before it).
    std::string_view code() const;
    // The sentence shown to the user; unreachable carries its detail.
    std::string display() const;
    const std::string& detail() const noexcept { return m_detail; }
    // The refusal as the error a caller throws: the interface receives
    // "agent.<code>" with the sentence; the kind, for the console, is
    // NotFound for an unreachable path, Runtime for a time-out and
    // Unsupported for every other refusal.
    core::CoreError to_core_error() const;

    bool operator==(const JailError&) const = default;

private:
    Refusal m_refusal;
    std::string m_detail;
};

// A value or the refusal that took its place.
template <class T>
class Outcome {
public:
    Outcome(T value) : m_value(std::move(value)) {}          // NOLINT: implicit by design
    Outcome(JailError error) : m_value(std::move(error)) {}  // NOLINT
    bool ok() const noexcept { return std::holds_alternative<T>(m_value); }
    explicit operator bool() const noexcept { return ok(); }
    T& value() { return std::get<T>(m_value); }
    const T& value() const { return std::get<T>(m_value); }
    const JailError& error() const { return std::get<JailError>(m_value); }

private:
    std::variant<T, JailError> m_value;
};

// What a file was when it was checked. Identity alone is not enough: a file
// rewritten in place keeps its inode, so its size and last write count too.
// Reading it does not change any of these.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

enum class EntryKind { File, Folder };

// A path that passed the jail.
struct CheckedPath {
    FileStamp stamp;
    EntryKind kind = EntryKind::File;
    std::filesystem::path path;  // the grant root joined with the checked components
    // Open for reading when the target is a regular file that could be
    // opened during the check (O_NONBLOCK: nothing here ever waits).
    std::shared_ptr<const platform::Fd> file;
    // Where it was checked, so that `open_checked` can ask whether the name
    // still leads to the same file without looking it up from the top.
    std::shared_ptr<const platform::Fd> root;
    std::string relative;
};

struct JailGrant {
    std::string id;
    std::filesystem::path root;
};

struct ResolvedPath {
    std::filesystem::path root;
    CheckedPath checked;
};

// The grants in force, shared by every copy of the handle. Any thread.
class Jail {
public:
    // An empty list, generation 1.
    Jail();

    // Puts the enabled grants in force, in their order, and then moves the
    // generation on (also when nothing changed).
    void replace_grants(const std::vector<core::FolderGrant>& grants);
    std::vector<std::filesystem::path> snapshot() const;
    std::vector<JailGrant> grants() const;
    // Moves on with every replacement; a walk that noted another value has
    // had its access revoked.
    std::uint64_t generation() const;

private:
    struct Shared {
        mutable std::shared_mutex mutex;
        std::vector<JailGrant> grants;  // guarded by mutex
        std::atomic<std::uint64_t> generation{1};
    };
    std::shared_ptr<Shared> m_shared;
};

// Validates a folder the user chose and makes a new grant record (nothing
// is stored). Throws CoreError: NotFound "cannot open {}: {}", InvalidInput
// "{} is not a folder", the whole-filesystem refusal, or a path that is not
// valid UTF-8 (it could not be stored and shown as it is).
core::FolderGrant prepare_grant(std::string_view path, std::int64_t created_at);

// The type of the pseudo file system (proc, sysfs, devtmpfs, ...) that holds
// `path`, the system's view of itself rather than files of the user's; none
// for an ordinary one. Grants are refused there, and stored ones left out.
std::optional<std::string> pseudo_file_system(const std::filesystem::path& path);

// Opens a grant's folder (O_DIRECTORY|O_NOFOLLOW) and confirms that the
// descriptor is the folder the stored root names, so that a folder on the
// way swapped for a link since the grant does not move the grant elsewhere.
Outcome<std::shared_ptr<const platform::Fd>> open_root(const std::filesystem::path& root);

// One relative path ("/" separators) below one grant root.
Outcome<CheckedPath> check_path(const std::filesystem::path& root, std::string_view relative);
// The same below a root the caller already opened with `open_root`.
Outcome<CheckedPath> check_path_at(const std::shared_ptr<const platform::Fd>& root_fd,
                                   const std::filesystem::path& root, std::string_view relative);

// The components of a relative path joined with "/", "." dropped; a leading
// "/" comes out as "\", which the check then refuses.
std::string path_components(const std::filesystem::path& relative);

// Whether `path` lies under `root`, component by component; the rest if so.
std::optional<std::filesystem::path> rest_below(const std::filesystem::path& path,
                                                const std::filesystem::path& root);

// One path, absolute or relative, against all grants in their order.
Outcome<ResolvedPath> resolve_path(const std::vector<std::filesystem::path>& roots,
                                   std::string_view path);

// Each grant whose root passes the check of ".", with the check.
std::vector<std::pair<std::string, CheckedPath>> reachable_grants(
    const std::vector<JailGrant>& grants);

// The checked file, refused when it is no longer what was checked: a file
// rewritten, enlarged or replaced since the check is changed_underneath.
Outcome<std::shared_ptr<const platform::Fd>> open_checked(const CheckedPath& checked);

}  // namespace sorvanel::agent::jail
