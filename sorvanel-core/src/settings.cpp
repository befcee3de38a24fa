/*
 * Converts application settings to and from JSON and brings their values into the allowed ranges.
 * Reading starts from a default AppSettings and overwrites it field by field through an
 * ObjectReader, so types and enum words are checked on the way in. Numeric limits and the voice
 * language are not checked there; normalise_settings handles them as a separate step. Enum values
 * and their stored words are linked by position in the word tables, which both directions use.
 */
#include "sorvanel/core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace sorvanel::core {
namespace {

// In this table and the three after it, a word's position must equal the numeric value of its
// enumerator. Reordering a table or inserting a word in the middle would change what stored
// settings mean.
constexpr std::array<std::string_view, 2> kLanguageWords{"en", "de"};
constexpr std::array<std::string_view, 3> kThemeWords{"light", "dark", "system"};
constexpr std::array<std::string_view, 3> kProfileWords{"eco", "balanced", "performance"};
constexpr std::array<std::string_view, 3> kPolicyWords{"safe", "balanced", "advanced"};
// No enum stands behind this list: the setting is a string, and normalise_settings looks it up
// here.
constexpr std::array<std::string_view, 5> kVoiceLanguages{"en", "de", "ru", "uk", "auto"};

// Earlier versions called the eco profile this; stored rows may still say it.
constexpr std::string_view kLegacyEcoWord = "low_resource";

// These limits are applied in normalise_settings, both ends included.
constexpr std::uint8_t kMinDownloads = 1;
constexpr std::uint8_t kMaxDownloads = 4;
constexpr std::uint32_t kMinContextOverride = 256;
constexpr std::uint32_t kMaxContextOverride = 131072;
constexpr std::uint32_t kMinThreadsOverride = 1;
constexpr std::uint32_t kMaxThreadsOverride = 256;
constexpr std::uint32_t kMaxIdleMinutes = 1440;

// The match is exact, including case. The index found becomes the enum value, which is why table
// order matters.
template <class Enum, std::size_t N>
std::optional<Enum> parse_word(const std::array<std::string_view, N>& words,
                               std::string_view text) {
    const auto found = std::find(words.begin(), words.end(), text);
    if (found == words.end()) {
        return std::nullopt;
    }
    return static_cast<Enum>(found - words.begin());
}

template <std::size_t N>
std::vector<std::string_view> word_list(const std::array<std::string_view, N>& words) {
    return {words.begin(), words.end()};
}

template <class Enum, std::size_t N>
Enum read_word(const json::ObjectReader& reader, std::string_view key,
               const std::array<std::string_view, N>& words) {
    const std::string text = reader.word(key, word_list(words));
    // Dereferenced without a test: this counts on reader.word returning one of the words it was
    // given. Anything else has to be refused inside that call.
    return *parse_word<Enum>(words, text);
}

// A folder path. One holding a NUL byte is refused: the system would take
// the path cut short at it, which names another folder.
std::optional<std::string> read_path(const json::ObjectReader& reader, std::string_view key) {
    std::optional<std::string> path = reader.opt_string(key);
    // An absent path skips the check. The dereference of reader.find below is reached only after a
    // value was read for the key.
    if (path && path->find('\0') != std::string::npos) {
        reader.fail(key, fmt::format("invalid value: {}, expected a folder path without NUL bytes",
                                     json::unexpected(*reader.find(key))));
    }
    return path;
}

}  // namespace

// The word functions are the reverse of the parse functions below. at() throws if an enumerator
// has no word in its table, where [] would read past the end.
std::string_view word(UiLanguage value) {
    return kLanguageWords.at(static_cast<std::size_t>(value));
}
std::string_view word(Theme value) { return kThemeWords.at(static_cast<std::size_t>(value)); }
std::string_view word(PerformanceProfile value) {
    return kProfileWords.at(static_cast<std::size_t>(value));
}
std::string_view word(MemoryPolicy value) {
    return kPolicyWords.at(static_cast<std::size_t>(value));
}

std::optional<UiLanguage> parse_ui_language(std::string_view text) {
    return parse_word<UiLanguage>(kLanguageWords, text);
}
std::optional<Theme> parse_theme(std::string_view text) {
    return parse_word<Theme>(kThemeWords, text);
}
std::optional<PerformanceProfile> parse_performance_profile(std::string_view text) {
    // The older word is accepted on input only. word() gives "eco" for the same value, so saving
    // the settings again replaces it.
    if (text == kLegacyEcoWord) {
        return PerformanceProfile::Eco;
    }
    return parse_word<PerformanceProfile>(kProfileWords, text);
}
std::optional<MemoryPolicy> parse_memory_policy(std::string_view text) {
    return parse_word<MemoryPolicy>(kPolicyWords, text);
}

std::string default_voice_language() { return "auto"; }

// Works on its own copy and returns it. Values out of range are moved to the nearest limit instead
// of being refused, and overrides that are unset stay unset.
AppSettings normalise_settings(AppSettings settings) {
    // 0 becomes 1 and 9 becomes 4.
    settings.max_concurrent_downloads =
        std::clamp(settings.max_concurrent_downloads, kMinDownloads, kMaxDownloads);
    if (settings.context_length_override) {
        // An override of 100 becomes 256; it is not dropped.
        settings.context_length_override =
            std::clamp(*settings.context_length_override, kMinContextOverride, kMaxContextOverride);
    }
    if (settings.threads_override) {
        settings.threads_override =
            std::clamp(*settings.threads_override, kMinThreadsOverride, kMaxThreadsOverride);
    }
    // Only the upper end is limited: 2000 becomes 1440, while 0 stays 0.
    if (settings.unload_after_idle_minutes) {
        settings.unload_after_idle_minutes =
            std::min(*settings.unload_after_idle_minutes, kMaxIdleMinutes);
    }
    // An unknown language falls back to the default instead of failing, so one odd value does not
    // cost the user the other settings.
    if (std::find(kVoiceLanguages.begin(), kVoiceLanguages.end(), settings.voice_language) ==
        kVoiceLanguages.end()) {
        settings.voice_language = default_voice_language();
    }
    return settings;
}

// The keys must stay the same as those read in settings_from_json. A key renamed on one side only
// would be skipped as unknown when read back, and the field would silently return to its default.
json::Json to_json(const AppSettings& settings) {
    json::Json out = json::Json::object();
    out["language"] = word(settings.language);
    out["theme"] = word(settings.theme);
    out["performance_profile"] = word(settings.performance_profile);
    out["memory_policy"] = word(settings.memory_policy);
    out["models_dir"] = json::opt(settings.models_dir);
    out["data_dir"] = json::opt(settings.data_dir);
    out["telemetry_enabled"] = settings.telemetry_enabled;
    out["allow_remote_ai"] = settings.allow_remote_ai;
    out["max_concurrent_downloads"] = static_cast<unsigned>(settings.max_concurrent_downloads);
    out["selected_model_id"] = json::opt(settings.selected_model_id);
    out["auto_load_last_model"] = settings.auto_load_last_model;
    out["unload_after_idle_minutes"] = json::opt(settings.unload_after_idle_minutes);
    out["context_length_override"] = json::opt(settings.context_length_override);
    out["threads_override"] = json::opt(settings.threads_override);
    out["onboarding_completed"] = settings.onboarding_completed;
    out["voice_language"] = settings.voice_language;
    out["speech_model_id"] = json::opt(settings.speech_model_id);
    out["chat_thinking"] = settings.chat_thinking;
    return out;
}

std::string settings_to_text(const AppSettings& settings) {
    return json::dump_compact(to_json(settings));
}

// `doc` may be null; it is used to add the place of the fault to the error text. Unusable values
// throw, but numbers outside the limits come through unchanged, so normalise_settings is still
// needed afterwards.
AppSettings settings_from_json(const json::Json& value, const json::Document* doc,
                               const std::string& pointer) {
    // Checked before the reader is built and before any key is looked up, since the rest assumes
    // an object.
    if (!value.is_object()) {
        const std::string where = doc ? doc->where(pointer) : std::string();
        throw json::JsonError(json::invalid_type(value, "struct AppSettings") + where);
    }
    const json::ObjectReader reader(value, doc, pointer);
    // Only keys that are present are read: a missing key keeps the default,
    // while a present null still has to be acceptable to its field.
    const auto present = [&value](std::string_view key) { return value.contains(key); };

    AppSettings settings;
    if (present("language")) {
        settings.language = read_word<UiLanguage>(reader, "language", kLanguageWords);
    }
    if (present("theme")) {
        settings.theme = read_word<Theme>(reader, "theme", kThemeWords);
    }
    if (const json::Json* profile = reader.find("performance_profile")) {
        // The older word has to be caught before read_word, whose table does not contain it and
        // would refuse it. A value that is not a string also goes to read_word, which then deals
        // with the wrong type.
        if (profile->is_string() && profile->get_ref<const std::string&>() == kLegacyEcoWord) {
            settings.performance_profile = PerformanceProfile::Eco;
        } else {
            settings.performance_profile =
                read_word<PerformanceProfile>(reader, "performance_profile", kProfileWords);
        }
    }
    if (present("memory_policy")) {
        settings.memory_policy = read_word<MemoryPolicy>(reader, "memory_policy", kPolicyWords);
    }
    // The optional fields are read without a presence check, and whatever the reader returns is
    // assigned over the default.
    settings.models_dir = read_path(reader, "models_dir");
    settings.data_dir = read_path(reader, "data_dir");
    if (present("telemetry_enabled")) {
        settings.telemetry_enabled = reader.boolean("telemetry_enabled");
    }
    if (present("allow_remote_ai")) {
        settings.allow_remote_ai = reader.boolean("allow_remote_ai");
    }
    if (present("max_concurrent_downloads")) {
        // Any value the reader accepts is kept for now; the limit of 1 to 4 comes later, in
        // normalise_settings.
        settings.max_concurrent_downloads = reader.u8("max_concurrent_downloads");
    }
    settings.selected_model_id = reader.opt_string("selected_model_id");
    if (present("auto_load_last_model")) {
        settings.auto_load_last_model = reader.boolean("auto_load_last_model");
    }
    settings.unload_after_idle_minutes = reader.opt_u32("unload_after_idle_minutes");
    settings.context_length_override = reader.opt_u32("context_length_override");
    settings.threads_override = reader.opt_u32("threads_override");
    if (present("onboarding_completed")) {
        settings.onboarding_completed = reader.boolean("onboarding_completed");
    }
    if (present("voice_language")) {
        // Taken as any string; the list of known languages is not consulted here.
        settings.voice_language = reader.string("voice_language");
    }
    settings.speech_model_id = reader.opt_string("speech_model_id");
    if (present("chat_thinking")) {
        settings.chat_thinking = reader.boolean("chat_thinking");
    }
    return settings;
}

AppSettings parse_settings(std::string_view text) {
    // A key outside the record is skipped whatever it holds, repeats
    // included; only a field of the record given twice makes it unreadable
    // (the reader refuses a repeat of each field it reads).
    const json::Document doc =
        json::parse_strict(text, json::ParseOptions{true, json::RepeatedKeys::KeepLast});
    // Passing the document along lets errors name where in the text the bad value stands.
    return settings_from_json(doc.root(), &doc, "");
}

}  // namespace sorvanel::core
