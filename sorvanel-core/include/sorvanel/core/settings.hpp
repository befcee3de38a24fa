#pragma once

// The user's settings record, the rules that bring any record into range and
// its one JSON form. The same strict reading serves the stored row and the
// settings the interface sends: a repeated key, a wrong type, a word outside
// its list or a folder path holding a NUL byte refuses the whole record, a
// missing key takes its default and a key that is not a field is skipped. Where the text comes from
// decides what a refusal means (defaults for the stored row, an argument error for a command).

#include "sorvanel/core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::core {

enum class UiLanguage { En, De };
enum class Theme { Light, Dark, System };
// Steers the load plan: context target, KV-cache type, threads and batch sizes.
enum class PerformanceProfile { Eco, Balanced, Performance };
// Sets the memory budget's reserve and share.
enum class MemoryPolicy { Safe, Balanced, Advanced };

// The exact, case-sensitive words of each list.
std::string_view word(UiLanguage value);
std::string_view word(Theme value);
std::string_view word(PerformanceProfile value);
std::string_view word(MemoryPolicy value);

// One of the list's words exactly, or nothing. "low_resource" is an older
// word for eco and is still read.
std::optional<UiLanguage> parse_ui_language(std::string_view text);
std::optional<Theme> parse_theme(std::string_view text);
std::optional<PerformanceProfile> parse_performance_profile(std::string_view text);
std::optional<MemoryPolicy> parse_memory_policy(std::string_view text);

// "auto": let the speech recogniser detect the language.
std::string default_voice_language();

// Fields in declared order, which is also the order of the JSON keys. The
// member initialisers are the default record, already in range.
struct AppSettings {
    UiLanguage language = UiLanguage::En;
    Theme theme = Theme::System;
    PerformanceProfile performance_profile = PerformanceProfile::Balanced;
    MemoryPolicy memory_policy = MemoryPolicy::Balanced;
    std::optional<std::string> models_dir;
    std::optional<std::string> data_dir;
    bool telemetry_enabled = false;
    bool allow_remote_ai = false;
    std::uint8_t max_concurrent_downloads = 2;  // 1 to 4 once normalised
    std::optional<std::string> selected_model_id;
    bool auto_load_last_model = true;
    std::optional<std::uint32_t>
        unload_after_idle_minutes;                         // at most 1440; 0 turns idle unload off
    std::optional<std::uint32_t> context_length_override;  // 256 to 131072
    std::optional<std::uint32_t> threads_override;         // 1 to 256
    bool onboarding_completed = false;
    std::string voice_language = default_voice_language();  // en, de, ru, uk or auto
    std::optional<std::string> speech_model_id;
    bool chat_thinking = false;

    bool operator==(const AppSettings&) const = default;
};

// Clamps the numbers into their ranges and replaces an unknown voice language
// with "auto". Present optional numbers stay present. Never fails.
AppSettings normalise_settings(AppSettings settings);

// All 18 keys in declared order; absent optional values as null; eco is
// always written "eco".
json::Json to_json(const AppSettings& settings);
// The same as one compact line of text: the stored form of the row.
std::string settings_to_text(const AppSettings& settings);

// Reads a record from a parsed value; throws json::JsonError naming the fault
// (the record is called "struct AppSettings"). `doc` and `pointer` only add
// positions to the messages when known. The result is not normalised.
AppSettings settings_from_json(const json::Json& value, const json::Document* doc = nullptr,
                               const std::string& pointer = "");
// Parses the text strictly (white space around the object only) and reads it.
AppSettings parse_settings(std::string_view text);

}  // namespace sorvanel::core
