/*
 * Converts plug-in manifests, installed plug-ins, runs and limits into JSON records, and a host
 * call's outcome into text. The larger records are built from the smaller ones: installed_to_json
 * embeds manifest_to_json, which uses the helpers for optional values, permissions and
 * capabilities. The functions only read their arguments and share no changing state. The key names
 * and words written here are what readers of the records depend on, so renaming one changes the
 * format.
 */
#include "services/plugin_records.hpp"

#include "sorvanel/core/text.hpp"
#include "sorvanel/plugin_host/session_state.hpp"
#include "sorvanel/plugins/paths.hpp"

namespace sorvanel::desktop::plugin_records {

namespace {

using core::json::Json;
using plugin_host::HostCallOutcome;

constexpr std::uint64_t kWasmPageBytes = 65'536;

// An absent value becomes null, while a present but empty string stays "", so a reader can tell
// the two apart.
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <class T>
Json optional_number(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json permission_list(const std::vector<plugins::Permission>& permissions) {
    // Starts as an explicit array so that a plug-in without permissions yields [] and not null.
    Json list = Json::array();
    for (auto permission : permissions) list.push_back(plugins::permission_word(permission));
    return list;
}

Json capability_to_json(const plugins::PluginCapability& capability) {
    return Json{{"id", capability.id},
                {"title", capability.title},
                {"description", optional_text(capability.description)},
                {"entry", optional_text(capability.entry)}};
}

}  // namespace

Json manifest_to_json(const plugins::PluginManifest& manifest) {
    Json capabilities = Json::array();
    for (const auto& capability : manifest.capabilities)
        capabilities.push_back(capability_to_json(capability));
    const auto& requirement = manifest.model_requirement;
    // The model requirement is always written as an object, even when its limits are both null, so
    // a reader can go into it without checking for it first.
    return Json{{"id", manifest.id},
                {"name", manifest.name},
                {"version", manifest.version},
                {"host_api", manifest.host_api},
                {"kind", plugins::kind_word(manifest.kind)},
                {"description", optional_text(manifest.description)},
                {"author", optional_text(manifest.author)},
                {"license", optional_text(manifest.license)},
                {"homepage", optional_text(manifest.homepage)},
                {"entrypoint", optional_text(manifest.entrypoint)},
                {"permissions", permission_list(manifest.permissions)},
                {"capabilities", std::move(capabilities)},
                {"model_requirement",
                 Json{{"min_context_length", optional_number(requirement.min_context_length)},
                      {"min_memory_bytes", optional_number(requirement.min_memory_bytes)},
                      {"preferred_model_ids", requirement.preferred_model_ids}}},
                {"sha256", optional_text(manifest.sha256)}};
}

Json installed_to_json(const plugins::InstalledPlugin& plugin) {
    // The manifest's own sha256 stays inside the nested manifest; entry_sha256 is a separate value
    // held by the installed record, and either can be null without the other.
    return Json{{"manifest", manifest_to_json(plugin.manifest)},
                {"enabled", plugin.enabled},
                {"granted", plugins::grant_to_json(plugin.granted)},
                {"installed_at", plugin.installed_at},
                {"path", plugins::registry::display_path(plugin.path)},
                {"compatible", plugin.compatible},
                {"entry_sha256", optional_text(plugin.entry_sha256)}};
}

Json run_to_json(const plugin_host::CapabilityRun& run) {
    Json calls = Json::array();
    for (const auto& record : run.host_calls) {
        Json call{{"function", record.function},
                  {"outcome", plugin_host::outcome_word(record.outcome)}};
        // Uses permission_name, as outcome_text does, and not the permission_word of the manifest
        // and runtime lists. A denied call with no recorded permission still gets the key, with an
        // empty string, so its presence always marks a denial.
        if (record.outcome == HostCallOutcome::Denied)
            call["permission"] =
                record.permission ? plugins::permission_name(*record.permission) : "";
        if (record.outcome == HostCallOutcome::Failed) call["code"] = record.code;
        calls.push_back(std::move(call));
    }
    return Json{{"output", run.output},
                {"used_mock_ai", run.used_mock_ai},
                {"host_calls", std::move(calls)},
                {"duration_ms", run.duration_ms}};
}

std::string outcome_text(const plugin_host::HostCallRecord& record) {
    // Must name the same outcomes as run_to_json, which takes its word from outcome_word and puts
    // the details in separate keys; here they are part of the text.
    switch (record.outcome) {
        case HostCallOutcome::Allowed:
            return "Allowed";
        case HostCallOutcome::Throttled:
            return "Throttled";
        case HostCallOutcome::Denied:
            // debug_quoted adds the quotation marks, so a missing permission shows as an empty
            // quoted string.
            return "Denied { permission: " +
                   core::text::debug_quoted(
                       record.permission ? plugins::permission_name(*record.permission) : "") +
                   " }";
        case HostCallOutcome::Failed:
            return "Failed { code: " + core::text::debug_quoted(record.code) + " }";
    }
    // Reached only by a value outside the four outcomes; it reads as a failure without a code.
    return "Failed { code: \"\" }";
}

std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
    // duration_cast cuts toward zero: 1,999,999 ns give 1, and a limit under one millisecond gives
    // 0. The duration must not be negative, since the cast to unsigned would turn it into a huge
    // number.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

std::uint64_t memory_limit_bytes(const plugin_host::SessionLimits& limits) {
    // Widened before multiplying, because 65,536 pages make 4,294,967,296 bytes, one more than 32
    // bits can hold. 256 pages give 16,777,216.
    return std::uint64_t{limits.memory_pages} * kWasmPageBytes;
}

Json runtime_info_to_json(std::string_view host_api_version,
                          const plugin_host::SessionLimits& limits) {
    Json functions = Json::array();
    // Keeps the table's order. A function that needs no permission is listed with null, so the
    // reader still sees that it exists.
    for (const auto& function : kHostFunctions)
        functions.push_back(Json{{"name", function.name},
                                 {"permission", function.permission ? Json(plugins::permission_word(
                                                                          *function.permission))
                                                                    : Json(nullptr)}});
    // The limits come from the caller's SessionLimits, so the view matches a run only if both are
    // given the same values. inference_is_mock is fixed here, whereas used_mock_ai in run_to_json
    // is taken from each run.
    return Json{{"host_api_version", host_api_version},
                {"host_functions", std::move(functions)},
                {"memory_limit_bytes", memory_limit_bytes(limits)},
                {"timeout_ms", whole_ms(limits.timeout)},
                {"max_host_calls", limits.max_host_calls},
                {"max_input_bytes", limits.max_input_bytes},
                {"max_output_bytes", limits.max_output_bytes},
                {"inference_is_mock", false}};
}

}  // namespace sorvanel::desktop::plugin_records
