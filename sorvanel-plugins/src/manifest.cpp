/*
 * Turns the text of a plug-in manifest into a checked PluginManifest, and translates plug-in kinds
 * and permissions between enum values and the words used in JSON. read_manifest loads the file
 * from a package folder and hands its text to parse_manifest, which works in a fixed order: strict
 * JSON parsing, read_fields for shape and types, then validate for rules on the values. The reader
 * and the lookup functions share the same word tables, so the order and spelling there must stay
 * in step with the enums. JSON errors are turned into CoreError before they reach the caller.
 */
#include "sorvanel/plugins/manifest.hpp"

#include "record_reader.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/semver.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/plugins/paths.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <system_error>
#include <unordered_set>

namespace sorvanel::plugins {

namespace fs = std::filesystem;
using core::CoreError;
using core::json::Document;
using core::json::Json;
using core::json::JsonError;

namespace {

struct PermissionNames {
    std::string_view word;
    std::string_view name;
};
// Row i must describe the Permission whose value is i: permission_word and permission_name index
// by the enum value, and permission_from_word casts the row number back. Swapping two rows would
// make one permission read as another.
constexpr std::array<PermissionNames, kPermissionCount> kPermissions{{
    {"ai_inference", "AiInference"},
    {"documents_read", "DocumentsRead"},
    {"documents_write", "DocumentsWrite"},
    {"clipboard_read", "ClipboardRead"},
    {"clipboard_write", "ClipboardWrite"},
    {"fs_read_scoped", "FsReadScoped"},
    {"fs_write_scoped", "FsWriteScoped"},
    {"network_hosts", "NetworkHosts"},
    {"storage_local", "StorageLocal"},
    {"notifications", "Notifications"},
}};

// Indexed by the PluginKind value in kind_word. A word added here also needs a branch in
// kind_from_word, because read_fields dereferences that result for whatever word this list lets
// through.
const std::vector<std::string_view> kKindWords{"wasm", "skill"};

// read_fields refers to these by position, and a manifest written as an array is read in this
// order, so inserting a name shifts the numbers and changes what array manifests mean. The first
// five are the required ones.
const std::vector<std::string_view> kManifestFields{
    "id",          "name",         "version",           "host_api", "kind",
    "description", "author",       "license",           "homepage", "entrypoint",
    "permissions", "capabilities", "model_requirement", "sha256"};
const std::vector<std::string_view> kCapabilityFields{"id", "title", "description", "entry"};
const std::vector<std::string_view> kRequirementFields{"min_context_length", "min_memory_bytes",
                                                       "preferred_model_ids"};

// Ids that would share a name with the registry's own files beside them.
constexpr std::string_view kReservedIdPrefix = "registry.json";

PluginCapability read_capability(const Document& doc, const Json& value,
                                 const std::string& pointer) {
    // The first two names, id and title, are required; the array form ["a", "A"] is therefore
    // complete and leaves description and entry unset.
    const detail::RecordReader r(doc, value, pointer, "PluginCapability", kCapabilityFields, 2);
    return PluginCapability{r.string(0), r.string(1), r.opt_string(2), r.opt_string(3)};
}

PluginModelRequirement read_requirement(const Document& doc, const Json& value,
                                        const std::string& pointer) {
    const detail::RecordReader r(doc, value, pointer, "PluginModelRequirement", kRequirementFields,
                                 0);
    PluginModelRequirement out;
    // The u32 bound handed to the reader is what keeps the cast below from losing bits.
    if (auto v = r.opt_unsigned(0, std::numeric_limits<std::uint32_t>::max(), "u32"))
        out.min_context_length = static_cast<std::uint32_t>(*v);
    out.min_memory_bytes = r.opt_unsigned(1, std::numeric_limits<std::uint64_t>::max(), "u64");
    out.preferred_model_ids = r.strings(2);
    return out;
}

// A list field: absent reads as empty, anything but an array (null too) is
// a wrong type.
template <class F>
void for_each_item(const detail::RecordReader& r, std::size_t field, F&& read) {
    const Json* v = r.get(field);
    if (!v) return;
    if (!v->is_array()) r.fail(field, core::json::invalid_type(*v, "a sequence"));
    // The pointer names the single element for error positions: the third permission is
    // "/permissions/2" in an object manifest and "/10/2" in an array one.
    for (std::size_t k = 0; k < v->size(); ++k)
        read((*v)[k], r.pointer_of(field) + "/" + std::to_string(k));
}

PluginManifest read_fields(const Document& doc) {
    const detail::RecordReader r(doc, doc.root(), "", "PluginManifest", kManifestFields, 5);
    PluginManifest m;
    m.id = r.string(0);
    m.name = r.string(1);
    m.version = r.string(2);
    m.host_api = r.string(3);
    // Both dereferences rely on earlier checks: field 4 is among the five required ones the
    // constructor looked for, and read_word returns only words from kKindWords.
    m.kind = *kind_from_word(
        detail::read_word(doc, *r.get(4), r.pointer_of(4), "PluginKind", kKindWords));
    m.description = r.opt_string(5);
    m.author = r.opt_string(6);
    m.license = r.opt_string(7);
    m.homepage = r.opt_string(8);
    m.entrypoint = r.opt_string(9);
    // Entries keep the manifest's order, and a repeated permission stays repeated.
    for_each_item(r, 10, [&](const Json& item, const std::string& pointer) {
        m.permissions.push_back(*permission_from_word(
            detail::read_word(doc, item, pointer, "Permission", permission_words())));
    });
    for_each_item(r, 11, [&](const Json& item, const std::string& pointer) {
        m.capabilities.push_back(read_capability(doc, item, pointer));
    });
    // An explicit null still counts as present, so it goes to read_requirement and is refused
    // there as neither object nor array.
    if (const Json* v = r.get(12))
        m.model_requirement = read_requirement(doc, *v, r.pointer_of(12));
    m.sha256 = r.opt_string(13);
    return m;
}

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// Judges values whose types read_fields has already settled, and throws on the first broken rule.
// The id rules matter beyond the manifest, since plugin_dir uses the id as a folder name under the
// registry root.
void validate(const PluginManifest& m) {
    try {
        registry::check_path_component(m.id);
    } catch (const CoreError& e) {
        throw CoreError::plugin("plugin id: " + e.display());
    }
    for (char c : m.id)
        if (!is_id_char(c))
            throw CoreError::plugin(fmt::format(
                "plugin id may only contain letters, digits, '-', '_' and '.': {}", m.id));
    // This is a prefix test, so "registry.json.bak" is refused as well as "registry.json" itself.
    if (m.id.starts_with(kReservedIdPrefix))
        throw CoreError::plugin(fmt::format("plugin id is reserved for the registry: {}", m.id));
    if (core::text::trim(m.name).empty()) throw CoreError::plugin("plugin name must not be empty");
    // Parsed only to see whether it throws; the manifest keeps the text. The error is thrown again
    // with the field's name in front.
    try {
        (void)core::Version::parse(m.version);
    } catch (const CoreError& e) {
        throw CoreError::plugin("plugin version: " + e.message());
    }
    try {
        (void)core::VersionReq::parse(m.host_api);
    } catch (const CoreError& e) {
        throw CoreError::plugin("host_api range: " + e.message());
    }
    // An empty entrypoint counts as a missing one; skills may leave it out.
    if (m.kind == PluginKind::Wasm && (!m.entrypoint || m.entrypoint->empty()))
        throw CoreError::plugin("wasm plugins must declare an entrypoint");
    if (m.capabilities.empty())
        throw CoreError::plugin("plugin must declare at least one capability");
    // The set holds views into the manifest's own strings, which stay unchanged while it lives.
    std::unordered_set<std::string_view> seen;
    for (const auto& capability : m.capabilities) {
        if (core::text::trim(capability.id).empty())
            throw CoreError::plugin("capability id must not be empty");
        if (!seen.insert(capability.id).second)
            throw CoreError::plugin(fmt::format("duplicate capability id: {}", capability.id));
    }
}

}  // namespace

std::string_view kind_word(PluginKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

std::optional<PluginKind> kind_from_word(std::string_view word) {
    if (word == "wasm") return PluginKind::Wasm;
    if (word == "skill") return PluginKind::Skill;
    return std::nullopt;
}

std::string_view permission_word(Permission permission) {
    return kPermissions[permission_index(permission)].word;
}

std::optional<Permission> permission_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kPermissions.size(); ++i)
        if (kPermissions[i].word == word) return static_cast<Permission>(i);
    return std::nullopt;
}

std::string_view permission_name(Permission permission) {
    return kPermissions[permission_index(permission)].name;
}

std::uint8_t permission_index(Permission permission) {
    return static_cast<std::uint8_t>(permission);
}

std::string permission_key(Permission permission) {
    return "permission." + std::string(permission_word(permission));
}

// Built from kPermissions on the first call, so other source files can use it without depending on
// the order in which globals are initialised.
const std::vector<std::string_view>& permission_words() {
    static const std::vector<std::string_view> words = [] {
        std::vector<std::string_view> out;
        out.reserve(kPermissions.size());
        for (const auto& p : kPermissions) out.push_back(p.word);
        return out;
    }();
    return words;
}

namespace registry {

PluginManifest parse_manifest(std::string_view text) {
    if (!core::text::is_valid_utf8(text)) throw CoreError::io("stream did not contain valid UTF-8");
    PluginManifest manifest;
    try {
        // A repeated key is refused, so a manifest cannot give two ids and leave the choice to the
        // parser.
        const Document doc = core::json::parse_strict(
            text, core::json::ParseOptions{.track_positions = true,
                                           .repeated_keys = core::json::RepeatedKeys::Refuse});
        manifest = read_fields(doc);
    } catch (const JsonError& e) {
        throw CoreError::plugin(std::string("invalid manifest: ") + e.what());
    }
    // Kept outside the try block: validate throws CoreError with its own wording, which needs no
    // "invalid manifest" prefix.
    validate(manifest);
    return manifest;
}

PluginManifest read_manifest(const fs::path& package) {
    const fs::path file = package / kManifestFileName;
    // With an error code the check does not throw; a path that cannot be examined is reported as a
    // missing manifest too.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        throw CoreError::plugin("package is missing sorvanel-plugin.json");
    // Opened without blocking and read to a bound: whatever replaced the file
    // since the look above (a FIFO, something huge) cannot stall or flood us.
    std::string text;
    try {
        text = platform::read_file(file, kMaxManifestBytes);
    } catch (const platform::FileError& e) {
        // Only operating system failures become io errors; other read problems are blamed on the
        // manifest.
        if (e.problem() == platform::FileError::Problem::Os) throw CoreError::io(e.message());
        throw CoreError::plugin("invalid manifest: " + e.message());
    }
    return parse_manifest(text);
}

}  // namespace registry
}  // namespace sorvanel::plugins
