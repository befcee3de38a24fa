#pragma once

// The registry of one plugins folder: a folder per installed plug-in, named
// by its id, and `registry.json` beside them with what the user decided for
// each (enabled, granted permissions) and what installation measured (when,
// the module's digest). Nothing is cached: every operation reads the file
// and the folders again.
//
// The window and a console run may use the same plugins folder at once, so
// every read-modify-write of the file and every change of the folders holds
// both this object's mutex and an flock on `.lock` in the folder.

#include "sorvanel/core/json.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/plugins/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugins {

// The plug-in host interface this build offers.
inline constexpr std::string_view kHostApiVersion = "0.2.0";

struct PermissionGrant {
    std::vector<Permission> granted;
    std::vector<std::string> allowed_hosts;
    std::vector<std::string> allowed_paths;
    bool operator==(const PermissionGrant&) const = default;
};

struct PluginState {
    bool enabled = false;
    PermissionGrant grant;
    std::int64_t installed_at = 0;
    std::optional<std::string> entry_sha256;
    bool operator==(const PluginState&) const = default;
};

struct RegistryState {
    // std::map orders ids by their bytes, as the file is written.
    std::map<std::string, PluginState> plugins;
    bool operator==(const RegistryState&) const = default;
};

struct InstalledPlugin {
    PluginManifest manifest;
    bool enabled = false;
    PermissionGrant granted;
    std::int64_t installed_at = 0;
    // The folder's path as the system's bytes; `registry::display_path` for text.
    std::filesystem::path path;
    bool compatible = false;
    std::optional<std::string> entry_sha256;
};

// {"granted": [...], "allowed_hosts": [...], "allowed_paths": [...]}
core::json::Json grant_to_json(const PermissionGrant& grant);
// The same record sent by the interface: an object (unknown keys ignored,
// `granted` required) or an array of one to three fields in that order.
// Throws core::json::JsonError.
PermissionGrant grant_from_json(const core::json::Json& value);
// The registry file's text: pretty-printed, keys in declared order.
std::string registry_to_text(const RegistryState& state);
// Throws core::json::JsonError when the text is no valid registry.
RegistryState registry_from_text(std::string_view text);

class PluginRegistry {
public:
    PluginRegistry(std::filesystem::path root, std::string host_api_version);
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    const std::string& host_api_version() const { return m_host_api_version; }

private:
    friend class RegistryLock;
    std::filesystem::path m_root;
    std::string m_host_api_version;
    std::mutex m_lock;  // guards no data: serialises changes within this process
};

// Held for a change of the file or the folders: the registry's mutex and
// the flock on the folder's `.lock`, released together.
class RegistryLock {
public:
    explicit RegistryLock(PluginRegistry& registry);

private:
    std::unique_lock<std::mutex> m_mutex;
    platform::Fd m_file;
};

namespace registry {

inline constexpr std::string_view kRegistryFile = "registry.json";
inline constexpr std::string_view kLockFile = ".lock";
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kPreviousPrefix = ".previous-";

// Creates the folder and recovers interrupted installations. Throws Io.
std::shared_ptr<PluginRegistry> open_registry(const std::filesystem::path& root,
                                              std::string_view host_api_version);
std::shared_ptr<PluginRegistry> open_default_registry(const std::filesystem::path& root);

// Removes what an interrupted installation left and moves back a version it
// had moved aside. Skips everything when another process holds the lock (its
// installation is under way), and any staging folder whose installer still
// holds it. Never fails.
void recover_interrupted_updates(PluginRegistry& registry);

// Blocks until this process's other users and any other process are done.
RegistryLock lock_registry(PluginRegistry& registry);

// The caller holds the lock for a read-modify-write.
RegistryState load_registry(const PluginRegistry& registry);
void save_registry(const PluginRegistry& registry, const RegistryState& state);

// Every installed plug-in, ordered by id. Takes no lock.
std::vector<InstalledPlugin> scan_packages(const PluginRegistry& registry);
// NotFound "plugin <id>" when no listed plug-in has the id.
InstalledPlugin get_plugin(const PluginRegistry& registry, std::string_view id);
enum class Enablement { Disabled, Enabled };
InstalledPlugin set_enabled(PluginRegistry& registry, std::string_view id, Enablement wanted);
InstalledPlugin validate_grant(PluginRegistry& registry, std::string_view id,
                               const PermissionGrant& grant);

// The plugins folder joined with the id; Plugin "plugin id: …" when the id
// is no safe component.
std::filesystem::path plugin_dir(const PluginRegistry& registry, std::string_view id);

}  // namespace registry
}  // namespace sorvanel::plugins
