#pragma once

// The plug-in manifest `sorvanel-plugin.json`: its records, the two word
// enumerations it uses, and the reader that validates it. The reader reads
// only the manifest file; the module, its digest and whether this host meets
// the host API range belong to installation, the registry and the run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugins {

enum class PluginKind { Wasm, Skill };

// The order is the permission's index, by which host functions name what
// they need.
enum class Permission {
    AiInference,
    DocumentsRead,
    DocumentsWrite,
    ClipboardRead,
    ClipboardWrite,
    FsReadScoped,
    FsWriteScoped,
    NetworkHosts,
    StorageLocal,
    Notifications,
};
inline constexpr std::size_t kPermissionCount = 10;

std::string_view kind_word(PluginKind kind);
std::optional<PluginKind> kind_from_word(std::string_view word);

// "ai_inference", ...: the only written form.
std::string_view permission_word(Permission permission);
std::optional<Permission> permission_from_word(std::string_view word);
// "AiInference", ...: the form messages name.
std::string_view permission_name(Permission permission);
std::uint8_t permission_index(Permission permission);
// "permission.ai_inference", ...
std::string permission_key(Permission permission);
const std::vector<std::string_view>& permission_words();

struct PluginCapability {
    std::string id;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> entry;
    bool operator==(const PluginCapability&) const = default;
};

struct PluginModelRequirement {
    std::optional<std::uint32_t> min_context_length;
    std::optional<std::uint64_t> min_memory_bytes;
    std::vector<std::string> preferred_model_ids;
    bool operator==(const PluginModelRequirement&) const = default;
};

struct PluginManifest {
    std::string id;
    std::string name;
    std::string version;
    std::string host_api;
    PluginKind kind = PluginKind::Wasm;
    std::optional<std::string> description;
    std::optional<std::string> author;
    std::optional<std::string> license;
    std::optional<std::string> homepage;
    std::optional<std::string> entrypoint;
    std::vector<Permission> permissions;
    std::vector<PluginCapability> capabilities;
    PluginModelRequirement model_requirement;
    std::optional<std::string> sha256;
    bool operator==(const PluginManifest&) const = default;
};

inline constexpr std::string_view kManifestFileName = "sorvanel-plugin.json";
// A manifest is a few kilobytes; anything near this is not one, and reading
// it whole must not cost the memory of whatever file lies at that name.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

namespace registry {

// Reads and validates `<package>/sorvanel-plugin.json`. Throws CoreError
// (Plugin, InvalidInput or Io).
PluginManifest read_manifest(const std::filesystem::path& package);

// Validates manifest text as read from a file; what `read_manifest` does
// after reading.
PluginManifest parse_manifest(std::string_view text);

}  // namespace registry
}  // namespace sorvanel::plugins
