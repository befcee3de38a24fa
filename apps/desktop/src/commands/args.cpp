/*
 * Turns the payload of one call into typed values or a refusal. Each reader fetches its value
 * through required or optional, which deal with raw bytes, payloads that are not objects and
 * missing keys, and then checks the type itself. Every failed check ends in refuse, which throws
 * ArgumentRefusal, so a reader that returns has a usable value. The two lookups differ on null:
 * optional reports it as absent, while required passes it on for the reader's type check to
 * refuse.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace sorvanel::desktop::commands {

namespace {

using core::json::Json;

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed_text(std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
        "this command",
        "state", command);
}

Arguments::Arguments(std::string_view command, const Payload& payload)
    : m_command(command), m_payload(payload) {}

void Arguments::refuse(std::string_view key, std::string_view reason) const {
    throw ArgumentRefusal(invalid_args_text(m_command, key, reason));
}

// A null pointer means absent, not wrong. The pointer otherwise leads into the caller's payload,
// so it is good only as long as that payload lives and stays unchanged.
const Json* Arguments::optional(std::string_view key) const {
    if (std::holds_alternative<RawBytes>(m_payload)) {
        refuse(key,
               fmt::format(
                   "command {} expected a value for key {} but the IPC call used a bytes payload",
                   m_command, key));
    }
    // A payload that is not an object has no keys at all.
    const auto& object = std::get<Json>(m_payload);
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

const Json& Arguments::required(std::string_view key) const {
    // Checked before the lookup, so an empty key is refused even when the payload is {"": 1}.
    if (key.empty()) {
        refuse(key, fmt::format("command {} has an argument with no name with a non-optional value",
                                m_command));
    }
    if (std::holds_alternative<RawBytes>(m_payload)) {
        // Throws for a bytes payload, so the std::get below is not reached with RawBytes, where it
        // would throw std::bad_variant_access instead of a refusal.
        optional(key);  // refuses
    }
    const auto& object = std::get<Json>(m_payload);
    auto found = object.is_object() ? object.find(key) : object.end();
    // A payload that is an array or a bare value gets the same answer as an object without the
    // key. Past this check the iterator points at a real entry and can be dereferenced.
    if (!object.is_object() || found == object.end()) {
        refuse(key, fmt::format("command {} missing required key {}", m_command, key));
    }
    return *found;
}

std::string Arguments::text(std::string_view key) const {
    const auto& value = required(key);
    if (!value.is_string()) {
        refuse(key, core::json::invalid_type(value, "a string"));
    }
    return value.get<std::string>();
}

std::optional<std::string> Arguments::optional_text(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        refuse(key, core::json::invalid_type(*value, "a string"));
    }
    return value->get<std::string>();
}

std::string Arguments::path(std::string_view key) const {
    const auto& value = required(key);
    // The size is read through a reference, so an overlong text is refused without being copied.
    // It counts bytes, not characters: 4096 pass and 4097 do not. A value that is not a string
    // skips this check and is refused by text below.
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxPathBytes) {
        refuse(key, fmt::format("the path is longer than {} bytes", kMaxPathBytes));
    }
    return text(key);
}

bool Arguments::boolean(std::string_view key) const {
    const auto& value = required(key);
    if (!value.is_boolean()) {
        refuse(key, core::json::invalid_type(value, "a boolean"));
    }
    return value.get<bool>();
}

std::optional<bool> Arguments::optional_boolean(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        refuse(key, core::json::invalid_type(*value, "a boolean"));
    }
    return value->get<bool>();
}

std::optional<std::uint32_t> Arguments::optional_u32(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) {
        return std::nullopt;
    }
    try {
        // The cast to 32 bits relies on to_unsigned keeping to the maximum it is given, here
        // 4,294,967,295.
        return static_cast<std::uint32_t>(
            core::json::to_unsigned(*value, std::numeric_limits<std::uint32_t>::max(), "u32"));
    } catch (const core::json::JsonError& error) {
        // refuse never returns, so no return statement is needed after the catch.
        refuse(key, error.what());
    }
}

std::optional<std::uint64_t> Arguments::optional_u64(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) {
        return std::nullopt;
    }
    try {
        return core::json::to_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), "u64");
    } catch (const core::json::JsonError& error) {
        refuse(key, error.what());
    }
}

std::optional<Json> Arguments::optional_json(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

std::string Arguments::word(std::string_view key,
                            const std::vector<std::string_view>& words) const {
    const auto& value = required(key);
    std::string word_text;
    // An object with two keys, or one such as {"ask": 1}, matches neither form and is refused as
    // the wrong type.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        word_text = value.begin().key();
    } else if (value.is_string()) {
        word_text = value.get<std::string>();
    } else {
        refuse(key, core::json::invalid_type(value, "a variant name"));
    }
    // The comparison is exact, case included: with "ask" in the list, "Ask" is refused, and an
    // empty list refuses every word.
    for (auto candidate : words) {
        if (candidate == word_text) {
            return word_text;
        }
    }
    refuse(key, core::json::unknown_variant(word_text, words));
}

}  // namespace sorvanel::desktop::commands
