/*
 * Stores, for each plug-in id, whether it is enabled, what it was granted, when it was installed
 * and its digest, and joins that state with the manifests found in the package folders. Reading
 * goes from load_registry through registry_from_text to the record readers, and scan_packages then
 * pairs each manifest with its entry. Changes follow one pattern: check the request against the
 * scanned plug-in, take a RegistryLock, load the state again, alter one entry, save, and return a
 * fresh scan. The lock must cover the load as well as the save, or a change made in between by
 * someone else would be overwritten.
 */
#include "sorvanel/plugins/registry.hpp"

// The file is read and written whole on every operation and replaced through
// a temporary file, so a reader sees the old or the new registry, never a
// mix. A file that does not parse is kept aside as `.damaged` and the last
// good copy (`.bak`, written only from a file that parsed) stands in for it
// until the next save.
//
// Two locks guard changes: the object's mutex orders the threads of this
// process, and an flock on `.lock` orders this process against another one
// on the same folder (the window and a console run). Listing takes neither.

#include "record_reader.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/semver.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/plugins/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace sorvanel::plugins {

namespace fs = std::filesystem;
using core::CoreError;
using core::json::Document;
using core::json::Json;
using core::json::JsonError;

namespace {

constexpr std::string_view kLogTarget = "sorvanel_plugins::registry";
// Far above any real registry; only keeps a hostile file from taking memory.
constexpr std::size_t kMaxRegistryBytes = std::size_t{64} * 1024 * 1024;

// read_state uses these positions, and registry_to_text writes the same names by hand, so a
// renamed field has to change in both places.
const std::vector<std::string_view> kStateFields{"enabled", "grant", "installed_at",
                                                 "entry_sha256"};
const std::vector<std::string_view> kGrantFields{"granted", "allowed_hosts", "allowed_paths"};
const std::vector<std::string_view> kRegistryFields{"plugins"};

PermissionGrant read_grant(const Document& doc, const Json& value, const std::string& pointer) {
    const detail::RecordReader r(doc, value, pointer, "PermissionGrant", kGrantFields, 1);
    PermissionGrant grant;
    // Cannot be null: granted is the one required field, and the constructor has already checked
    // that it is there.
    const Json& granted = *r.get(0);
    if (!granted.is_array()) r.fail(0, core::json::invalid_type(granted, "a sequence"));
    for (std::size_t k = 0; k < granted.size(); ++k)
        grant.granted.push_back(*permission_from_word(
            detail::read_word(doc, granted[k], r.pointer_of(0) + "/" + std::to_string(k),
                              "Permission", permission_words())));
    grant.allowed_hosts = r.strings(1);
    grant.allowed_paths = r.strings(2);
    return grant;
}

// No field is required, so an entry of {} is valid and reads as disabled, with installed_at 0 and
// no digest.
PluginState read_state(const Document& doc, const Json& value, const std::string& pointer) {
    const detail::RecordReader r(doc, value, pointer, "PluginState", kStateFields, 0);
    PluginState state;
    state.enabled = r.boolean_or(0, false);
    if (const Json* grant = r.get(1)) state.grant = read_grant(doc, *grant, r.pointer_of(1));
    state.installed_at = r.i64_or(2, 0);
    state.entry_sha256 = r.opt_string(3);
    return state;
}

// Turns a parse failure into an empty result so callers can choose a fallback; exceptions other
// than JsonError still pass through.
std::optional<RegistryState> try_parse(std::string_view text) {
    try {
        return registry_from_text(text);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

CoreError io_from(const std::filesystem::filesystem_error& e) {
    return core::error_from_io(e.code());
}

// Joins one manifest with its stored state; a package that has no entry yet gets a default
// PluginState.
InstalledPlugin installed(const PluginRegistry& registry, PluginManifest manifest,
                          const RegistryState& state, fs::path path) {
    const auto entry = state.plugins.find(manifest.id);
    const PluginState found = entry == state.plugins.end() ? PluginState{} : entry->second;
    InstalledPlugin out;
    out.compatible = core::check_host_api(registry.host_api_version(), manifest.host_api);
    out.enabled = found.enabled;
    out.granted = found.grant;
    out.installed_at = found.installed_at;
    out.path = std::move(path);
    // The digest recorded in the registry wins, and the one the manifest declares is used only
    // when none was recorded.
    out.entry_sha256 = found.entry_sha256 ? found.entry_sha256 : manifest.sha256;
    // Moved last because the lines above still read the id, the host_api range and the digest from
    // it.
    out.manifest = std::move(manifest);
    return out;
}

bool contains(const std::vector<Permission>& list, Permission p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

platform::Fd open_lock_file(const fs::path& root) {
    platform::Fd fd =
        platform::open_fd(root / registry::kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd.valid())
        throw core::io_error_with_context("cannot open the plugin registry lock", errno);
    return fd;
}

}  // namespace

Json grant_to_json(const PermissionGrant& grant) {
    Json granted = Json::array();
    for (auto p : grant.granted) granted.push_back(permission_word(p));
    return Json{{"granted", granted},
                {"allowed_hosts", grant.allowed_hosts},
                {"allowed_paths", grant.allowed_paths}};
}

// Throws JsonError on a bad shape or an unknown permission. It checks the form only;
// validate_grant compares a grant with what the plug-in declared.
PermissionGrant grant_from_json(const Json& value) {
    // The reader works on a parsed document; a value already parsed is
    // written and read once more to have one, without positions, which would
    // name places in that copy rather than in what was sent.
    const Document doc = core::json::parse_strict(value.dump(), false);
    return read_grant(doc, doc.root(), "");
}

// registry_from_text must be able to read this back: save_registry makes a backup only of text
// that parses, and load_registry falls back when it does not.
std::string registry_to_text(const RegistryState& state) {
    Json plugins = Json::object();
    for (const auto& [id, entry] : state.plugins)
        plugins[id] = Json{{"enabled", entry.enabled},
                           {"grant", grant_to_json(entry.grant)},
                           {"installed_at", entry.installed_at},
                           {"entry_sha256", core::json::opt(entry.entry_sha256)}};
    return core::json::dump_pretty(Json{{"plugins", plugins}});
}

RegistryState registry_from_text(std::string_view text) {
    const Document doc = core::json::parse_strict(
        text, core::json::ParseOptions{.track_positions = true,
                                       .repeated_keys = core::json::RepeatedKeys::Refuse});
    // An object without "plugins" gives an empty state, not an error.
    const detail::RecordReader r(doc, doc.root(), "", "RegistryState", kRegistryFields, 0);
    RegistryState state;
    const Json* plugins = r.get(0);
    if (!plugins) return state;
    if (!plugins->is_object()) r.fail(0, core::json::invalid_type(*plugins, "a map"));
    // Ids are taken as written and are not checked against installed packages. An entry whose
    // folder is gone stays in the state, but scan_packages does not list it.
    for (const auto& [id, value] : plugins->items())
        state.plugins[id] = read_state(doc, value, r.pointer_of(0) + "/" + id);
    return state;
}

PluginRegistry::PluginRegistry(fs::path root, std::string host_api_version)
    : m_root(std::move(root)), m_host_api_version(std::move(host_api_version)) {}

// The mutex is taken before the file lock, so threads of this process queue there first. Do not
// take this lock twice in one thread: each one opens the lock file anew, and the second flock
// would wait for the first.
RegistryLock::RegistryLock(PluginRegistry& registry) : m_mutex(registry.m_lock) {
    m_file = open_lock_file(registry.root());
    while (::flock(m_file.get(), LOCK_EX) != 0) {
        // A signal can interrupt the wait, which is no failure, so the call is repeated; other
        // errors are thrown.
        if (errno != EINTR)
            throw core::io_error_with_context("cannot lock the plugin registry", errno);
    }
}

namespace registry {

std::shared_ptr<PluginRegistry> open_registry(const fs::path& root,
                                              std::string_view host_api_version) {
    std::error_code ec;
    // An existing folder is not an error here, so the same call serves the first start and later
    // ones.
    fs::create_directories(root, ec);
    if (ec) throw core::error_from_io(ec);
    auto registry = std::make_shared<PluginRegistry>(root, std::string(host_api_version));
    // Runs before the registry is handed out, so callers get it only once this step has returned.
    recover_interrupted_updates(*registry);
    return registry;
}

std::shared_ptr<PluginRegistry> open_default_registry(const fs::path& root) {
    return open_registry(root, kHostApiVersion);
}

RegistryLock lock_registry(PluginRegistry& registry) { return RegistryLock(registry); }

RegistryState load_registry(const PluginRegistry& registry) {
    const fs::path file = registry.root() / kRegistryFile;
    struct stat info {};
    // With no registry file, as on a first start, the state is simply empty and nothing is logged.
    if (::stat(file.c_str(), &info) != 0) return {};
    std::string text;
    try {
        text = platform::read_file(file, kMaxRegistryBytes);
    } catch (const platform::FileError& e) {
        throw CoreError::io(e.message());
    }
    // Text that is not UTF-8 stops here with an io error; the fallback below serves valid text
    // that does not parse as a registry.
    if (!core::text::is_valid_utf8(text)) throw CoreError::io("stream did not contain valid UTF-8");
    if (auto state = try_parse(text)) return *state;

    // The damaged file itself stays in place, so each load before the next save comes through here
    // again. This also means that a load, even for a listing, can write to the folder.
    const fs::path damaged = registry.root() / (std::string(kRegistryFile) + ".damaged");
    try {
        platform::replace_file(damaged, text, platform::KeepMode::No, platform::Links::ReplaceLink);
    } catch (const CoreError&) {
        // The copy only helps a person look at the damage later; the load
        // goes on without it.
    }
    const fs::path backup = registry.root() / (std::string(kRegistryFile) + ".bak");
    const auto backup_text = platform::try_read_file(backup, kMaxRegistryBytes);
    if (backup_text) {
        // The backup has to parse as well; if it does not, the load ends with an empty state
        // instead of an error.
        if (auto state = try_parse(*backup_text)) {
            core::log::warn(kLogTarget,
                            "the plugin registry was damaged; restored the last good copy",
                            {{"kept", display_path(damaged)}});
            return *state;
        }
    }
    core::log::warn(kLogTarget,
                    "the plugin registry was damaged and no good copy exists; every plugin starts "
                    "disabled",
                    {{"kept", display_path(damaged)}});
    return {};
}

void save_registry(const PluginRegistry& registry, const RegistryState& state) {
    // Built before any file is touched, so a failure while writing the text leaves the files as
    // they were.
    const std::string text = registry_to_text(state);
    const fs::path file = registry.root() / kRegistryFile;
    // The backup is one save behind: saving state B over A leaves A in `.bak`. If the current file
    // is damaged, the older backup is left alone instead of being replaced by the damage.
    if (const auto current = platform::try_read_file(file, kMaxRegistryBytes);
        current && try_parse(*current)) {
        try {
            platform::replace_file(registry.root() / (std::string(kRegistryFile) + ".bak"),
                                   *current, platform::KeepMode::No, platform::Links::ReplaceLink);
        } catch (const CoreError&) {
            // A missing backup only matters if the new file is later damaged.
        }
    }
    try {
        platform::replace_file(file, text, platform::KeepMode::No, platform::Links::ReplaceLink);
    } catch (const platform::FileError& e) {
        throw CoreError::io(e.message());
    }
}

std::vector<InstalledPlugin> scan_packages(const PluginRegistry& registry) {
    // Loaded once before the walk, so all plug-ins in one listing reflect the same saved state.
    const RegistryState state = load_registry(registry);
    std::vector<InstalledPlugin> out;
    try {
        for (const auto& entry : fs::directory_iterator(registry.root())) {
            const std::string name = entry.path().filename().native();
            // Names with a leading dot are not packages; plug-in ids cannot start with one, so no
            // valid id is hidden by this.
            if (!name.empty() && name.front() == '.') continue;
            // A link to a folder is not a package, wherever it points.
            if (!entry.is_directory() || entry.is_symlink()) continue;
            PluginManifest manifest;
            // One bad package is logged and skipped, so it cannot hide the others from the list.
            try {
                manifest = read_manifest(entry.path());
            } catch (const CoreError& e) {
                core::log::warn(kLogTarget, "skipping unreadable plugin package",
                                {{"dir", display_path(entry.path())}, {"error", e.display()}});
                continue;
            }
            out.push_back(installed(registry, std::move(manifest), state, entry.path()));
        }
    } catch (const fs::filesystem_error& e) {
        throw io_from(e);
    }
    // Directory order is unspecified, so sorting by id gives callers a steady order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.manifest.id < b.manifest.id; });
    return out;
}

InstalledPlugin get_plugin(const PluginRegistry& registry, std::string_view id) {
    // Matches the id in the manifest, not the folder's name, and reads every package to find it.
    // The explicit move is needed because plugin is a reference into the temporary list, which
    // lives until the loop is left.
    for (auto& plugin : scan_packages(registry))
        if (plugin.manifest.id == id) return std::move(plugin);
    throw CoreError::not_found(fmt::format("plugin {}", id));
}

InstalledPlugin set_enabled(PluginRegistry& registry, std::string_view id, Enablement wanted) {
    // Throws not_found for an unknown id, so the indexing below does not add an entry for a
    // plug-in that was never there.
    const InstalledPlugin plugin = get_plugin(registry, id);
    // Only enabling needs a compatible host; an incompatible plug-in can still be switched off.
    if (wanted == Enablement::Enabled && !plugin.compatible)
        throw CoreError::plugin(fmt::format("plugin {} is not compatible with host API {}", id,
                                            registry.host_api_version()));
    const RegistryLock lock = lock_registry(registry);
    // Read again under the lock, so changes saved by others up to this point are carried into the
    // new file.
    RegistryState state = load_registry(registry);
    state.plugins[std::string(id)].enabled = wanted == Enablement::Enabled;
    save_registry(registry, state);
    // The result is built while the lock is still held, so it shows the state just saved.
    // get_plugin takes no lock itself and cannot block here.
    return get_plugin(registry, id);
}

// Does more than check: a grant that passes is stored, replacing the whole previous one, so
// leaving out a permission withdraws it.
InstalledPlugin validate_grant(PluginRegistry& registry, std::string_view id,
                               const PermissionGrant& grant) {
    const InstalledPlugin plugin = get_plugin(registry, id);
    for (auto p : grant.granted)
        if (!contains(plugin.manifest.permissions, p))
            throw CoreError::permission_denied(
                fmt::format("plugin {} did not declare {}", id, permission_name(p)));
    // A scope must come with its list: granting network_hosts with no hosts is refused, as are the
    // two scoped file permissions with no paths. Lists without the matching permission are
    // accepted.
    if (contains(grant.granted, Permission::NetworkHosts) && grant.allowed_hosts.empty())
        throw CoreError::invalid_input("network_hosts granted without any allowed host");
    if ((contains(grant.granted, Permission::FsReadScoped) ||
         contains(grant.granted, Permission::FsWriteScoped)) &&
        grant.allowed_paths.empty())
        throw CoreError::invalid_input("scoped filesystem access granted without any allowed path");
    const RegistryLock lock = lock_registry(registry);
    RegistryState state = load_registry(registry);
    state.plugins[std::string(id)].grant = grant;
    save_registry(registry, state);
    return get_plugin(registry, id);
}

fs::path plugin_dir(const PluginRegistry& registry, std::string_view id) {
    try {
        // Needed before safe_join, which would accept "a/b" as two names and return the root
        // itself for an empty id. Whether the folder exists is not checked.
        check_path_component(id);
    } catch (const CoreError& e) {
        throw CoreError::plugin("plugin id: " + e.display());
    }
    return safe_join(registry.root(), id);
}

}  // namespace registry
}  // namespace sorvanel::plugins
