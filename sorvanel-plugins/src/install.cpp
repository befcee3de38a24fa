#include "sorvanel/plugins/install.hpp"

// The copy walks the package through descriptors: each entry is looked at
// with fstatat without following links, opened relative to its folder's
// descriptor with O_NOFOLLOW, and checked again on the opened descriptor, so
// a name swapped for a link or a FIFO between the look and the open is
// refused instead of followed or waited on. Only regular files with one name
// are copied, written afresh (O_EXCL) with mode 0644 into folders of mode
// 0755, and the size limit counts the bytes actually written.
//
// The copy and the digest run without the registry lock, so that enabling
// or granting never waits for a large package. The staging folder is
// protected meanwhile by an flock on its own descriptor: recovery in another
// process leaves a staging folder alone while its installer holds it.

#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/semver.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/plugins/module.hpp"
#include "sorvanel/plugins/paths.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::plugins {

namespace fs = std::filesystem;
using core::CoreError;

namespace {

constexpr std::string_view kLogTarget = "sorvanel_plugins::registry";
constexpr unsigned kFileMode = 0644;
constexpr unsigned kFolderMode = 0755;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

void step(const StepHook& hook, std::string_view name) {
    if (hook) hook(name);
}

std::uint64_t clock_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Clean-up that makes one attempt; what it leaves is a dot folder that the
// next opening of the registry handles.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw core::error_from_io(errno);
}

bool exists_at(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

struct Counters {
    std::uint64_t files = 0;
    std::uint64_t listed_bytes = 0;
    std::uint64_t written_bytes = 0;
};

CoreError too_many_bytes() { return CoreError::plugin("plugin package exceeds 64 MiB"); }

// The names in an open folder, in listing order.
std::vector<std::string> list_names(const platform::Fd& folder) {
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw core::error_from_io(errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int error = errno;
        ::close(copy);
        throw core::error_from_io(error);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) throw core::error_from_io(error);
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

void copy_file(const platform::Fd& from_folder, const platform::Fd& to_folder,
               const std::string& name, const struct stat& seen, Counters& counters) {
    const platform::Fd in =
        platform::open_fd_at(from_folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!in.valid()) throw core::error_from_io(errno);
    struct stat now {};
    if (::fstat(in.get(), &now) != 0) throw core::error_from_io(errno);
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || !S_ISREG(now.st_mode))
        throw CoreError::plugin(
            fmt::format("the plugin package changed while it was copied: {}", name));
    const platform::Fd out =
        platform::open_fd_at(to_folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
    if (!out.valid()) {
        // Two names that this folder's file system takes for one (letter
        // case, Unicode normalisation) must not overwrite each other.
        if (errno == EEXIST)
            throw CoreError::plugin(fmt::format("duplicate name in plugin package: {}", name));
        throw core::error_from_io(errno);
    }
    if (::fchmod(out.get(), kFileMode) != 0) throw core::error_from_io(errno);
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw core::error_from_io(errno);
        }
        if (n == 0) break;
        counters.written_bytes += static_cast<std::uint64_t>(n);
        if (counters.written_bytes > kMaxPackageBytes) throw too_many_bytes();
        std::string_view rest(buffer.data(), static_cast<std::size_t>(n));
        while (!rest.empty()) {
            const ssize_t w = ::write(out.get(), rest.data(), rest.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                throw core::error_from_io(errno);
            }
            rest.remove_prefix(static_cast<std::size_t>(w));
        }
    }
}

void copy_tree(const platform::Fd& from, const platform::Fd& to, const fs::path& to_path,
               Counters& counters, const StepHook& hook) {
    for (const std::string& name : list_names(from)) {
        if (!core::text::is_valid_utf8(name))
            throw CoreError::plugin("non-utf8 file name in package");
        if (name.front() == '.') continue;
        try {
            registry::check_path_component(name);
        } catch (const CoreError& e) {
            throw CoreError::plugin("package entry: " + e.display());
        }
        struct stat seen {};
        if (::fstatat(from.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
            throw core::error_from_io(errno);
        if (S_ISLNK(seen.st_mode))
            throw CoreError::plugin(
                fmt::format("symlinks are not allowed in a plugin package: {}", name));
        const fs::path destination = registry::safe_join(to_path, name);
        if (S_ISDIR(seen.st_mode)) {
            if (::mkdirat(to.get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST)
                throw core::error_from_io(errno);
            const platform::Fd from_child = platform::open_fd_at(from, name, kFolderFlags);
            const platform::Fd to_child = platform::open_fd_at(to, name, kFolderFlags);
            if (!from_child.valid() || !to_child.valid()) throw core::error_from_io(errno);
            if (::fchmod(to_child.get(), kFolderMode) != 0) throw core::error_from_io(errno);
            copy_tree(from_child, to_child, destination, counters, hook);
            continue;
        }
        if (!S_ISREG(seen.st_mode))
            throw CoreError::plugin(
                fmt::format("special files are not allowed in a plugin package: {}", name));
        // A second name may be the name of a file anywhere on the disk:
        // nothing says where the other name lies, so such a file is not
        // taken into a package.
        if (seen.st_nlink > 1)
            throw CoreError::plugin(
                fmt::format("hard links are not allowed in a plugin package: {}", name));
        counters.files += 1;
        counters.listed_bytes += static_cast<std::uint64_t>(seen.st_size);
        if (counters.files > kMaxPackageFiles)
            throw CoreError::plugin("plugin package exceeds 512 files");
        if (counters.listed_bytes > kMaxPackageBytes) throw too_many_bytes();
        copy_file(from, to, name, seen, counters);
        if (counters.files == 1) step(hook, "copying");
    }
}

std::string read_module(const fs::path& folder, std::string_view entrypoint) {
    const fs::path module = registry::safe_join(folder, entrypoint);
    try {
        return platform::read_file(module, kMaxPackageBytes);
    } catch (const platform::FileError& e) {
        throw CoreError::io(e.message());
    }
}

std::string digest_of(std::string_view bytes, std::string_view entrypoint,
                      const std::optional<std::string>& declared) {
    std::string computed = sha256_hex(bytes);
    if (declared) {
        const std::string_view expected = core::text::trim(*declared);
        if (!same_digest(expected, computed))
            throw CoreError::plugin(fmt::format(
                "{} does not match the SHA-256 its manifest declares (expected {}, found {}); the "
                "package was not installed",
                entrypoint, expected, computed));
    }
    return computed;
}

// A staging folder created and locked while the registry lock is held, so
// that a recovery never sees it unlocked.
struct Staging {
    fs::path path;
    platform::Fd held;
};

Staging create_staging(PluginRegistry& registry, const std::string& id, std::uint64_t n) {
    const RegistryLock lock = registry::lock_registry(registry);
    Staging staging;
    staging.path = registry.root() / fmt::format("{}{}-{}", registry::kStagingPrefix, id, n);
    if (::mkdir(staging.path.c_str(), kFolderMode) != 0) throw core::error_from_io(errno);
    staging.held = platform::open_fd(staging.path, kFolderFlags);
    if (!staging.held.valid() || ::flock(staging.held.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        remove_quietly(staging.path);
        throw core::error_from_io(error);
    }
    (void)::fchmod(staging.held.get(), kFolderMode);
    return staging;
}

// The part of a ".previous-{id}-{n}" name that is the id.
std::string id_of_previous(std::string_view rest) {
    const auto dash = rest.rfind('-');
    return std::string(dash == std::string_view::npos ? rest : rest.substr(0, dash));
}

// The part of a ".previous-{id}-{n}" name that is n: when the update began.
std::uint64_t nanos_of_previous(std::string_view name) {
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos) return 0;
    std::uint64_t n = 0;
    for (const char c : name.substr(dash + 1)) {
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Whether the registry's entry for `id` was written by the update that
// began at `began_nanos` and installed `target`: the entry is at least as
// new as the update and holds the digest of the module now in place.
bool entry_describes(const PluginRegistry& registry, const std::string& id, const fs::path& target,
                     std::uint64_t began_nanos) {
    const RegistryState state = registry::load_registry(registry);
    const auto entry = state.plugins.find(id);
    if (entry == state.plugins.end()) return false;
    const auto began = static_cast<std::int64_t>(began_nanos / 1'000'000'000);
    if (entry->second.installed_at < began) return false;
    const PluginManifest manifest = registry::read_manifest(target);
    std::optional<std::string> digest;
    if (manifest.entrypoint) digest = sha256_hex(read_module(target, *manifest.entrypoint));
    if (digest.has_value() != entry->second.entry_sha256.has_value()) return false;
    return !digest || same_digest(*entry->second.entry_sha256, *digest);
}

// An update stopped after its new version took the place of the old one:
// when the registry was saved the update is complete and the old version is
// removed; otherwise the old version goes back, so that files and entry
// (grant, digest, enabled) always belong to the same version.
void finish_or_roll_back(const PluginRegistry& registry, const std::string& id,
                         const fs::path& target, const fs::path& previous,
                         std::uint64_t began_nanos) {
    bool saved = false;
    try {
        saved = entry_describes(registry, id, target, began_nanos);
    } catch (const CoreError&) {
        saved = false;  // a new version that cannot be read is not kept
    }
    if (saved) {
        remove_quietly(previous);
        return;
    }
    const fs::path removing =
        registry.root() / fmt::format("{}{}-{}", registry::kRemovingPrefix, id, clock_nanos());
    if (::rename(target.c_str(), removing.c_str()) != 0) return;
    if (::rename(previous.c_str(), target.c_str()) != 0) {
        (void)::rename(removing.c_str(), target.c_str());
        return;
    }
    remove_quietly(removing);
    core::log::warn(kLogTarget,
                    "rolled back a plugin update that was interrupted before it was saved",
                    {{"plugin", id}});
}

}  // namespace

namespace registry {

void recover_interrupted_updates(PluginRegistry& registry) {
    const fs::path& root = registry.root();
    const platform::Fd lock =
        platform::open_fd(root / kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    // Another process on this folder holds the lock: its installation is
    // under way, and what looks left over is its work in progress.
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    std::vector<fs::path> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        const std::string name = core::text::from_utf8_lossy(entry.filename().native());
        if (name.starts_with(kStagingPrefix)) {
            const platform::Fd held = platform::open_fd(entry, kFolderFlags);
            if (held.valid() && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
            remove_quietly(entry);
        } else if (name.starts_with(kRemovingPrefix)) {
            remove_quietly(entry);
        } else if (name.starts_with(kPreviousPrefix)) {
            const std::string id =
                id_of_previous(std::string_view(name).substr(kPreviousPrefix.size()));
            fs::path target;
            try {
                target = plugin_dir(registry, id);
            } catch (const CoreError&) {
                continue;  // not a name an installation makes
            }
            if (exists_at(target)) {
                finish_or_roll_back(registry, id, target, entry, nanos_of_previous(name));
            } else if (::rename(entry.c_str(), target.c_str()) == 0) {
                core::log::warn(kLogTarget,
                                "restored a plugin an interrupted update had moved aside",
                                {{"plugin", id}});
            }
        }
    }
}

void copy_package(const fs::path& source, const fs::path& target, const StepHook& after_step) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw core::error_from_io(ec);
    const platform::Fd from = platform::open_fd(source, O_RDONLY | O_DIRECTORY);
    const platform::Fd to = platform::open_fd(target, kFolderFlags);
    if (!from.valid() || !to.valid()) throw core::error_from_io(errno);
    Counters counters;
    copy_tree(from, to, target, counters, after_step);
}

std::string check_entry_digest(const fs::path& staging, std::string_view entrypoint,
                               const std::optional<std::string>& declared) {
    return digest_of(read_module(staging, entrypoint), entrypoint, declared);
}

InstalledPlugin install_plugin_package(PluginRegistry& registry, const fs::path& source,
                                       const StepHook& after_step) {
    std::error_code ec;
    if (!fs::is_directory(source, ec))
        throw CoreError::plugin("plugin package must be a directory");
    const PluginManifest manifest = read_manifest(source);
    if (!core::check_host_api(registry.host_api_version(), manifest.host_api))
        throw CoreError::plugin(
            fmt::format("plugin {} requires host API {} but this build provides {}", manifest.id,
                        manifest.host_api, registry.host_api_version()));
    if (manifest.entrypoint) {
        const fs::path entry = safe_join(source, *manifest.entrypoint);
        if (!fs::is_regular_file(entry, ec))
            throw CoreError::plugin(
                fmt::format("declared entrypoint is missing: {}", *manifest.entrypoint));
    }
    const fs::path target = plugin_dir(registry, manifest.id);
    const std::uint64_t n = clock_nanos();

    Staging staging = create_staging(registry, manifest.id, n);
    step(after_step, "staged");
    std::optional<std::string> digest;
    try {
        copy_package(source, staging.path, after_step);
        step(after_step, "copied");
        if (manifest.entrypoint) {
            const std::string bytes = read_module(staging.path, *manifest.entrypoint);
            digest = digest_of(bytes, *manifest.entrypoint, manifest.sha256);
            // Refused now rather than at its first run: a wasm package whose
            // module is something else could never run.
            if (manifest.kind == PluginKind::Wasm && !is_wasm_module(bytes))
                throw CoreError::plugin(
                    fmt::format("{} is not a WebAssembly module",
                                display_path(safe_join(source, *manifest.entrypoint))));
        }
    } catch (...) {
        remove_quietly(staging.path);
        throw;
    }

    const RegistryLock lock = lock_registry(registry);
    const fs::path previous =
        registry.root() / fmt::format("{}{}-{}", kPreviousPrefix, manifest.id, n);
    const bool replacing = exists_at(target);
    if (replacing) {
        if (::rename(target.c_str(), previous.c_str()) != 0) {
            const int error = errno;
            remove_quietly(staging.path);
            throw core::error_from_io(error);
        }
        step(after_step, "moved-aside");
    }
    const auto undo_swap = [&] {
        remove_quietly(target);
        if (replacing) (void)::rename(previous.c_str(), target.c_str());
    };
    if (::rename(staging.path.c_str(), target.c_str()) != 0) {
        const int error = errno;
        if (replacing) (void)::rename(previous.c_str(), target.c_str());
        remove_quietly(staging.path);
        throw core::error_from_io(error);
    }
    step(after_step, "swapped");
    try {
        RegistryState state = load_registry(registry);
        state.plugins[manifest.id] = PluginState{.enabled = false,
                                                 .grant = {},
                                                 .installed_at = core::unix_now(),
                                                 .entry_sha256 = digest};
        save_registry(registry, state);
    } catch (...) {
        undo_swap();
        throw;
    }
    step(after_step, "saved");
    if (replacing) remove_quietly(previous);
    core::log::info(kLogTarget, "plugin installed",
                    {{"plugin", manifest.id}, {"version", manifest.version}});
    step(after_step, "installed");
    return get_plugin(registry, manifest.id);
}

void uninstall(PluginRegistry& registry, std::string_view id, const StepHook& after_step) {
    const fs::path folder = plugin_dir(registry, id);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw CoreError::not_found(fmt::format("plugin {}", id));
    const RegistryLock lock = lock_registry(registry);
    // Moved aside in one step first, so that a process ending half-way
    // through the removal leaves no half plug-in under the id.
    const fs::path removing =
        registry.root() / fmt::format("{}{}-{}", kRemovingPrefix, id, clock_nanos());
    rename_or_throw(folder, removing);
    step(after_step, "moved-aside");
    try {
        RegistryState state = load_registry(registry);
        state.plugins.erase(std::string(id));
        save_registry(registry, state);
    } catch (...) {
        // The plug-in is gone either way; an entry left behind is never
        // listed without its folder.
        remove_quietly(removing);
        throw;
    }
    step(after_step, "saved");
    remove_quietly(removing);
    step(after_step, "removed");
    core::log::info(kLogTarget, "plugin uninstalled", {{"plugin", std::string(id)}});
}

}  // namespace registry
}  // namespace sorvanel::plugins
