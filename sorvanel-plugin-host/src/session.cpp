/*
 * Runs one capability of an installed plug-in and turns the module's reply into a result or a
 * single worded error. The public entry supplies an executor that calls a worker process, and the
 * shared routine does everything around it: checks, session, timing, error choice and reply
 * reading. The session is shared with the executor during the call; afterwards its records are
 * copied out under the lock and used either to explain a failure or to fill the result.
 */
#include "sorvanel/plugin_host/session.hpp"

#include "run.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/plugins/install.hpp"
#include "sorvanel/plugins/module.hpp"
#include "sorvanel/plugins/paths.hpp"

#include <fmt/format.h>

#include <algorithm>

// A run checks everything it can before the module runs, in a fixed order
// (the plug-in, the capability, the input, the module file and its digest),
// so the cheapest refusal always wins. After the call the session's records
// explain a failure better than the engine's text can: a host call refused
// or failed aborts the module at the import, and the engine only knows that
// the call ended.

namespace sorvanel::plugin_host {

namespace json = core::json;
using core::CoreError;

namespace {

// The size cap is handed to the reader, and its file errors become Plugin errors that name the
// path, so callers see only CoreError for them.
std::string read_module(const std::filesystem::path& path) {
    try {
        return platform::read_file(path, plugins::kMaxPackageBytes);
    } catch (const platform::FileError& e) {
        std::string reason;
        switch (e.problem()) {
            case platform::FileError::Problem::Os:
                reason = core::io_error_text(e.os_error());
                break;
            case platform::FileError::Problem::NotRegular:
                reason = "not a regular file";
                break;
            case platform::FileError::Problem::TooLarge:
                reason = fmt::format("larger than {} bytes", plugins::kMaxPackageBytes);
                break;
        }
        throw CoreError::plugin(
            fmt::format("cannot read {}: {}", plugins::registry::display_path(path), reason));
    }
}

// The run's error for a failed build or call, from the records first.
CoreError explain_failure(const std::string& id, const SessionLimits& limits,
                          const std::vector<HostCallRecord>& records,
                          const std::optional<std::string>& first_error, const CoreError& failure) {
    const auto first = [&](HostCallOutcome outcome) {
        return std::find_if(records.begin(), records.end(),
                            [&](const HostCallRecord& r) { return r.outcome == outcome; });
    };
    // The kind of outcome decides, not its place in the list: a denial wins even if a failed call
    // was recorded before it. Among several denials the earliest is named.
    if (const auto denied = first(HostCallOutcome::Denied); denied != records.end())
        return CoreError::permission_denied(fmt::format(
            "plugin {} called {} without the required permission", id, denied->function));
    if (const auto throttled = first(HostCallOutcome::Throttled); throttled != records.end())
        return CoreError::permission_denied(
            fmt::format("plugin {} exceeded its budget of {} host calls at {}", id,
                        limits.max_host_calls, throttled->function));
    // Replaces the engine's text with the failed call's own display text; the error's kind becomes
    // Runtime, whatever the host call threw.
    if (first_error)
        return CoreError::runtime(fmt::format("plugin {} could not run: {}", id, *first_error));
    // No record explains it, as when the module did not build, lacks the export or failed on its
    // own.
    return failure;
}

}  // namespace

// Builds the one string the export receives. A call without a locale is sent as "en", so the
// module always finds that field.
std::string call_input_json(const CapabilityCall& call) {
    json::Json document = json::Json::object();
    document["capability"] = call.capability_id;
    document["input"] = call.input;
    document["options"] = call.options;
    document["locale"] = call.locale.value_or("en");
    document["host_api"] = std::string(plugins::kHostApiVersion);
    try {
        // The strict writer: an input that is not UTF-8 is refused, never
        // altered behind the caller's back.
        return document.dump();
    } catch (const json::Json::exception& e) {
        throw core::invalid_input_from(e);
    }
}

// Leaves both fields optional and judges neither; run_capability_with decides what a missing
// output or a present error means. With a repeated key the last one counts, so {"output": "a",
// "output": "b"} reads as "b".
Reply read_reply(std::string_view text) {
    const json::Document doc =
        json::parse_strict(text, json::ParseOptions{false, json::RepeatedKeys::KeepLast});
    const json::ObjectReader reader(doc);
    Reply reply;
    reply.output = reader.opt_string("output");
    if (reader.has("error")) {
        const json::ObjectReader error = reader.object("error");
        reply.error = ReplyError{error.opt_string("message"), error.opt_string("code")};
    }
    return reply;
}

namespace detail {

CapabilityRun run_capability_with(const PluginRunner& runner,
                                  const plugins::InstalledPlugin& plugin,
                                  const CapabilityCall& call, const InstantiateAndCall& execute) {
    const plugins::PluginManifest& manifest = plugin.manifest;
    const std::string& id = manifest.id;
    const SessionLimits& limits = runner.limits;

    if (!plugin.compatible)
        throw CoreError::plugin(fmt::format("plugin {} is not compatible with this host", id));
    if (!plugin.enabled) throw CoreError::plugin(fmt::format("plugin {} is disabled", id));
    if (manifest.kind != plugins::PluginKind::Wasm)
        throw CoreError::unsupported(fmt::format(
            "plugin {} is not a wasm plugin; declarative skills are interpreted elsewhere", id));
    const auto capability = std::find_if(
        manifest.capabilities.begin(), manifest.capabilities.end(),
        [&](const plugins::PluginCapability& c) { return c.id == call.capability_id; });
    if (capability == manifest.capabilities.end())
        throw CoreError::not_found(
            fmt::format("plugin {} does not declare capability {}", id, call.capability_id));
    // A capability without an entry of its own is exported under its id.
    const std::string export_name = capability->entry.value_or(capability->id);
    // Measures the caller's text alone; the JSON document built around it later is somewhat
    // larger.
    if (call.input.size() > limits.max_input_bytes)
        throw CoreError::invalid_input(
            fmt::format("input must be at most {} bytes", limits.max_input_bytes));
    if (!manifest.entrypoint)
        throw CoreError::plugin(fmt::format("plugin {} declares no entrypoint", id));

    const std::filesystem::path module_path =
        plugins::registry::safe_join(plugin.path, *manifest.entrypoint);
    const std::string module = read_module(module_path);
    if (!plugins::is_wasm_module(module))
        throw CoreError::plugin(fmt::format("{} is not a WebAssembly module",
                                            plugins::registry::display_path(module_path)));
    // The digest is taken from the bytes in memory, the same ones handed to `execute`. Reading the
    // file again for the call would let it change between check and use.
    if (plugin.entry_sha256 &&
        !plugins::same_digest(plugins::sha256_hex(module), *plugin.entry_sha256))
        throw CoreError::plugin(fmt::format(
            "plugin {}'s module has changed since it was installed; reinstall it to run it again",
            id));
    const std::string input = call_input_json(call);
    // The host functions use session.services without testing it, so a null pointer has to be
    // stopped before the session is made.
    if (!runner.services)
        throw CoreError::runtime(
            fmt::format("plugin {} cannot run: the plug-in host services are not ready", id));

    // The deadline starts counting here, so reading and hashing the module cost the plug-in no
    // time, while whatever `execute` does to start it is charged.
    const auto session =
        share_session(new_session(id, plugin.granted, runner.services, runner.limits));
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::string> output;
    std::optional<CoreError> failure;
    try {
        output = execute(limits, module, export_name, input, session);
    } catch (const CoreError& e) {
        // Kept instead of thrown, because the session's records must be read before the error can
        // be worded.
        failure = e;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;

    std::vector<HostCallRecord> records;
    std::optional<std::string> first_error;
    bool used_mock_ai = false;
    {
        auto lock = session->lock();
        // A poisoned session overrides the call's outcome, even a successful one, since its
        // records may be half-changed.
        if (!lock) throw lock_poisoned();
        // Copied, so that nothing below needs the lock, which is released at the end of this
        // block.
        records = (*lock)->host_calls;
        first_error = (*lock)->first_error;
        used_mock_ai = (*lock)->used_mock_ai;
    }
    // Records matter for errors only here: a module that returned output is not failed for a
    // refusal found among them.
    if (failure) throw explain_failure(id, limits, records, first_error, *failure);

    Reply reply;
    try {
        reply = read_reply(*output);
    } catch (const json::JsonError& e) {
        throw CoreError::plugin(
            fmt::format("plugin {} returned a malformed reply: {}", id, e.what()));
    }
    // Tested before the output, so a reply that carries both counts as a failure.
    if (reply.error)
        throw CoreError::plugin(fmt::format("plugin {} reported {}: {}", id,
                                            reply.error->code.value_or("error"),
                                            reply.error->message.value_or("no message")));
    // Only an absent output is refused; an empty string is a valid result.
    if (!reply.output) throw CoreError::plugin(fmt::format("plugin {} returned no output", id));
    // Applies to the decoded output, not to the raw reply with its JSON quoting and escapes.
    // Exactly max_output_bytes is still accepted.
    if (reply.output->size() > limits.max_output_bytes)
        throw CoreError::plugin(
            fmt::format("plugin {} returned more than {} bytes", id, limits.max_output_bytes));

    CapabilityRun run;
    run.output = std::move(*reply.output);
    run.host_calls = std::move(records);
    // The cast drops fractions, so a call of 1.9 ms is reported as 1 and one under a millisecond
    // as 0.
    run.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    run.used_mock_ai = used_mock_ai;
    return run;
}

}  // namespace detail

CapabilityRun run_capability(const PluginRunner& runner, const plugins::InstalledPlugin& plugin,
                             const CapabilityCall& call) {
    // Capturing by reference is enough because run_capability_with calls this before it returns
    // and does not keep it.
    const auto execute = [&runner, &plugin](const SessionLimits& limits, std::string_view module,
                                            const std::string& export_name,
                                            const std::string& input,
                                            const std::shared_ptr<SharedSession>& session) {
        // The worker is looked up only once every earlier check has passed, and a path set on the
        // runner spares the search. If none is found, no host call has been made, so
        // explain_failure passes the error below on unchanged.
        const std::optional<std::filesystem::path> worker =
            runner.worker ? runner.worker : find_plugin_worker();
        if (!worker)
            throw CoreError::runtime(fmt::format(
                "plugin {} cannot run: the plug-in worker {} is not installed beside the program",
                plugin.manifest.id, kPluginWorkerName));
        return detail::call_in_worker(*worker, limits, module, export_name, input, session);
    };
    return detail::run_capability_with(runner, plugin, call, execute);
}

}  // namespace sorvanel::plugin_host
