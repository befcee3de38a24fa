/*
 * Answers the host calls a plug-in module makes, each named by its index in a fixed table of
 * bodies. One wrapper holds the session mutex for the whole body, service call included, and turns
 * what the body returns or throws into a reply, so no exception reaches the caller. Bodies differ
 * in their input: logging, inference and storing read JSON, while fetching a key and writing the
 * clipboard take the request as raw text. The session carries what calls share: the records, the
 * inference count, the mock flag, the limits and the deadline.
 */
#include "sorvanel/plugin_host/host_functions.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <vector>

// Every call follows one course: check the request's text, lock the
// session, parse, gate, work, record, unlock. A request that cannot be read
// or parsed fails before the gate and leaves no record, so it costs the
// plug-in neither budget; from the gate on, each call leaves exactly one
// record. Failures inside the locked part are caught before the
// lock is released, so only an unexpected exception poisons the session.

namespace sorvanel::plugin_host {

namespace json = core::json;
using core::CoreError;

namespace {

// A failure handed to the engine as it is, not as "<code>: <display>".
struct PlainFailure {
    // Not derived from std::exception, so only the inner handler in answer_with catches it; thrown
    // anywhere else, it would pass the outer handler and end the program through noexcept.
    std::string text;
};

using Body = std::string (*)(PluginSession& session, std::string_view request);

// In every reply the first member is the answer and the second the error, where nullopt means
// success. An empty answer, as the log and set calls give, is therefore still a success.
HostCallReply answer_with(SharedSession& shared, std::string_view request, Body body) noexcept {
    try {
        if (!core::text::is_valid_utf8(request))
            return {{}, "the request block is not valid UTF-8"};
        // The lock is declared outside the inner try on purpose. Inside it, a CoreError would
        // unwind through the lock's destructor and poison the session, although a refused or
        // failed call is an ordinary outcome.
        auto lock = shared.lock();
        if (!lock) return {{}, std::string(kSessionPoisoned)};
        try {
            return {body(**lock, request), std::nullopt};
        } catch (const PlainFailure& failure) {
            return {{}, failure.text};
        } catch (const CoreError& e) {
            return {{}, host_error_text(e)};
        }
    } catch (const std::exception& e) {
        // An exception that left the body has already unwound the lock by now, so the session is
        // poisoned: this call reports the exception's own text, and later ones get
        // kSessionPoisoned.
        return {{}, e.what()};
    }
}

// Lets a record be written as an object or as an array in field order. With the fields level and
// message, ["warn", "low disk"] becomes {"level": "warn", "message": "low disk"}. A shorter array
// leaves the trailing names absent, for the caller's reader to judge, and a longer one is refused.
// A root that is not an array is returned unchanged.
json::Json record_object(std::string_view text, const std::vector<std::string_view>& fields) {
    json::Json root = json::parse_strict(text, json::ParseOptions{}).root();
    if (!root.is_array()) return root;
    if (root.size() > fields.size())
        throw json::JsonError(fmt::format("invalid length {}, expected at most {} elements",
                                          root.size(), fields.size()));
    json::Json object = json::Json::object();
    for (std::size_t i = 0; i < root.size(); ++i) object[std::string(fields[i])] = root[i];
    return object;
}

// A request that does not read is refused before the gate, so it costs the
// plug-in no budget and leaves no record.
template <class Parse>
auto read_request(Parse parse, std::string_view request, std::string_view record) {
    try {
        return parse(request);
    } catch (const json::JsonError& e) {
        // PlainFailure carries this text past host_error_text, so the code word has to be written
        // out here.
        throw PlainFailure{fmt::format("invalid_input: {}: {}", record, e.what())};
    }
}

std::string log_call(PluginSession& session, std::string_view request) {
    LogEntry entry;
    try {
        entry = parse_log_entry(request);
    } catch (const json::JsonError&) {
        // Any text is a message: what is not an entry is logged whole.
        entry = {std::nullopt, std::string(request)};
    }
    // Settled before the gate, but a call the gate refuses logs nothing: the text reaches the
    // services only inside record_host_call.
    const PluginLogLevel level = log_level_from_word(entry.level);
    constexpr std::string_view kName = "sorvanel_log";
    gate_host_call(session, kName, std::nullopt);
    record_host_call(session, kName, [&] {
        session.services->log(session.plugin_id, level,
                              core::chat::take_chars(entry.message, kMaxLogMessageChars));
    });
    return {};
}

std::string infer_call(PluginSession& session, std::string_view request) {
    core::chat::InferRequest parsed = read_request(parse_infer_request, request, "infer request");
    constexpr std::string_view kName = "sorvanel_infer";
    gate_host_call(session, kName, plugins::Permission::AiInference);
    // The count is compared before it is raised, so a budget of 3 lets calls through at counts 0,
    // 1 and 2 and refuses the fourth. This budget comes on top of the host-call budget, which the
    // gate has already checked.
    if (session.inference_calls >= session.limits.max_inference_calls) {
        // Recorded by hand and thrown outside record_host_call, which would note the refusal as
        // Failed and set first_error.
        session.host_calls.push_back(
            {std::string(kName), HostCallOutcome::Throttled, std::nullopt, {}});
        throw CoreError::permission_denied(
            fmt::format("plugin {} exceeded its budget of {} inference calls", session.plugin_id,
                        session.limits.max_inference_calls));
    }
    // Counted before the checks: a refused request still uses one of the calls.
    ++session.inference_calls;
    const auto answer = record_host_call(session, kName, [&] {
        core::chat::InferRequest checked = core::chat::validate_infer_request(std::move(parsed));
        const std::uint32_t cap = session.limits.max_inference_tokens;
        // The session's cap is both default and ceiling. With a cap of 1000, a request without
        // max_tokens gets 1000, one for 4000 gets 1000 and one for 200 keeps 200.
        checked.max_tokens = std::min(checked.max_tokens.value_or(cap), cap);
        auto result =
            session.services->infer_before_deadline(session.plugin_id, checked, session.deadline);
        // Set while the session is locked and never cleared here, so one mock answer marks the
        // whole run.
        if (result.mock) session.used_mock_ai = true;
        return result;
    });
    return infer_answer_json(answer);
}

std::string storage_get_call(PluginSession& session, std::string_view request) {
    constexpr std::string_view kName = "sorvanel_storage_get";
    gate_host_call(session, kName, plugins::Permission::StorageLocal);
    const auto value = record_host_call(session, kName, [&] {
        // Checked inside the recorder, so a bad key counts as a Failed call, unlike a request that
        // cannot be parsed.
        check_storage_key(request);
        return session.services->storage_get(session.plugin_id, std::string(request));
    });
    json::Json answer = json::Json::object();
    answer["value"] = json::opt(value);
    return json::dump_compact(answer);
}

std::string storage_set_call(PluginSession& session, std::string_view request) {
    const StoragePair pair = read_request(parse_storage_pair, request, "storage pair");
    constexpr std::string_view kName = "sorvanel_storage_set";
    gate_host_call(session, kName, plugins::Permission::StorageLocal);
    record_host_call(session, kName, [&] {
        check_storage_key(pair.key);
        if (pair.value.size() > kMaxStoredValueBytes)
            throw CoreError::invalid_input(
                fmt::format("stored value must be at most {} bytes", kMaxStoredValueBytes));
        PluginHostServices& services = *session.services;
        // An unknown usage skips the quota rather than refusing every write.
        if (const auto usage = services.storage_usage(session.plugin_id)) {
            // The old entry is taken off first because the write replaces it. With a quota of 100,
            // a usage of 90 and an old entry of 20, 70 remain, so a new key and value of 30 bytes
            // together just fit and 31 are refused.
            std::uint64_t without_old = *usage;
            if (const auto old = services.storage_get(session.plugin_id, pair.key)) {
                const std::uint64_t old_bytes = pair.key.size() + old->size();
                // The usage and the old value come from separate service calls; if they disagree,
                // stopping at zero keeps the unsigned subtraction from wrapping to a huge number
                // that would refuse the write.
                without_old = without_old > old_bytes ? without_old - old_bytes : 0;
            }
            const std::uint64_t quota = session.limits.storage_quota_bytes;
            if (without_old + pair.key.size() + pair.value.size() > quota)
                throw CoreError::invalid_input(
                    fmt::format("plugin storage is full ({} bytes allowed)", quota));
        }
        services.storage_set(session.plugin_id, pair.key, pair.value);
    });
    return {};
}

std::string clipboard_read_call(PluginSession& session, std::string_view) {
    constexpr std::string_view kName = "sorvanel_clipboard_read";
    gate_host_call(session, kName, plugins::Permission::ClipboardRead);
    // The text goes back as it is, without the JSON object that storage_get_call wraps around its
    // value.
    return record_host_call(session, kName, [&] {
        return session.services->clipboard_read_before_deadline(session.plugin_id,
                                                                session.deadline);
    });
}

std::string clipboard_write_call(PluginSession& session, std::string_view request) {
    constexpr std::string_view kName = "sorvanel_clipboard_write";
    gate_host_call(session, kName, plugins::Permission::ClipboardWrite);
    record_host_call(session, kName, [&] {
        session.services->clipboard_write_before_deadline(session.plugin_id, std::string(request),
                                                          session.deadline);
    });
    return {};
}

// In table order.
constexpr std::array<Body, 6> kBodies = {
    log_call,         infer_call,          storage_get_call,
    storage_set_call, clipboard_read_call, clipboard_write_call};

}  // namespace

HostCallReply answer_host_call(SharedSession& session, std::size_t function,
                               std::string_view request) noexcept {
    // Checked before the index reaches the table. An unknown number never touches the session, so
    // it leaves no record.
    if (function >= kBodies.size())
        return {{}, fmt::format("there is no host function number {}", function)};
    return answer_with(session, request, kBodies[function]);
}

std::string host_error_text(const CoreError& error) {
    return std::string(core::error_code(error)) + ": " + error.display();
}

LogEntry parse_log_entry(std::string_view text) {
    const json::Json object = record_object(text, {"level", "message"});
    const json::ObjectReader reader(object, nullptr, "");
    return {reader.opt_string("level"), reader.string("message")};
}

// Only reads the fields; infer_call has the values validated and the token count capped later. The
// array ["Hi"] gives a prompt and leaves the other three fields absent.
core::chat::InferRequest parse_infer_request(std::string_view text) {
    const json::Json object =
        record_object(text, {"prompt", "system", "max_tokens", "temperature"});
    const json::ObjectReader reader(object, nullptr, "");
    core::chat::InferRequest request;
    request.prompt = reader.string("prompt");
    request.system = reader.opt_string("system");
    request.max_tokens = reader.opt_u32("max_tokens");
    request.temperature = reader.opt_f32("temperature");
    return request;
}

StoragePair parse_storage_pair(std::string_view text) {
    const json::Json object = record_object(text, {"key", "value"});
    const json::ObjectReader reader(object, nullptr, "");
    return {reader.string("key"), reader.string("value")};
}

// Matching is exact, so "WARN", like any unknown word, falls back to Info instead of losing the
// message.
PluginLogLevel log_level_from_word(const std::optional<std::string>& word) {
    if (!word) return PluginLogLevel::Info;
    if (*word == "debug") return PluginLogLevel::Debug;
    if (*word == "warn") return PluginLogLevel::Warn;
    if (*word == "error") return PluginLogLevel::Error;
    return PluginLogLevel::Info;
}

void check_storage_key(std::string_view key) {
    if (key.empty()) throw CoreError::invalid_input("storage key must not be empty");
    // The limit counts characters, not bytes: "é" takes two bytes in UTF-8 but counts once.
    if (core::text::char_count(key) > kMaxStorageKeyChars)
        throw CoreError::invalid_input(
            fmt::format("storage key must be at most {} characters", kMaxStorageKeyChars));
    for (std::size_t at = 0; at < key.size();) {
        // next_char moves `at` past the character it reads, which is why the loop header has no
        // step. Decoding whole characters matters for the range test below, since bytes from 0x80
        // to 0x9F also occur inside ordinary letters.
        const char32_t c = core::text::next_char(key, at);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            throw CoreError::invalid_input("storage key must not contain control characters");
    }
}

std::string infer_answer_json(const core::chat::InferAnswer& answer) {
    json::Json object = json::Json::object();
    object["text"] = answer.text;
    object["stop_reason"] = core::stop_reason_word(answer.stop_reason);
    object["mock"] = answer.mock;
    return json::dump_compact(object);
}

}  // namespace sorvanel::plugin_host
