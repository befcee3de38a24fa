/*
 * Checks the settings record from text to struct and back. Reading is strict about known fields,
 * fills missing ones with defaults and skips unknown keys. Bringing numbers and the voice language
 * into range is a separate step, normalise_settings, tested on structs without any text.
 * Enumerated words, key order and error wording are fixed here, so changing one of them means
 * changing these expectations.
 */
#include "sorvanel/core/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core = sorvanel::core;

TEST(SettingsRecord, DefaultRecordWritesEveryKeyInDeclaredOrderOnOneLine) {
    // Unset optional fields are written as null rather than left out, so the text lists the full
    // set of keys.
    EXPECT_EQ(
        core::settings_to_text(core::AppSettings{}),
        R"({"language":"en","theme":"system","performance_profile":"balanced","memory_policy":"balanced",)"
        R"("models_dir":null,"data_dir":null,"telemetry_enabled":false,"allow_remote_ai":false,)"
        R"("max_concurrent_downloads":2,"selected_model_id":null,"auto_load_last_model":true,)"
        R"("unload_after_idle_minutes":null,"context_length_override":null,"threads_override":null,)"
        R"("onboarding_completed":false,"voice_language":"auto","speech_model_id":null,"chat_thinking":false})");
}

TEST(SettingsRecord, EveryFieldSurvivesWritingAndReading) {
    // Each value differs from its default. A field that the writer or the reader forgets would
    // come back as the default and break the final comparison, so a new field needs a non-default
    // value here too.
    core::AppSettings settings;
    settings.language = core::UiLanguage::De;
    settings.theme = core::Theme::Dark;
    settings.performance_profile = core::PerformanceProfile::Eco;
    settings.memory_policy = core::MemoryPolicy::Advanced;
    settings.models_dir = "/srv/models";
    settings.data_dir = "/srv/data";
    settings.telemetry_enabled = true;
    settings.allow_remote_ai = true;
    settings.max_concurrent_downloads = 3;
    settings.selected_model_id = "qwen";
    settings.auto_load_last_model = false;
    // Zero is a real value, distinct from unset, and must not come back as an empty optional.
    settings.unload_after_idle_minutes = 0;
    settings.context_length_override = 8192;
    settings.threads_override = 6;
    settings.onboarding_completed = true;
    settings.voice_language = "uk";
    settings.speech_model_id = "base";
    settings.chat_thinking = true;
    EXPECT_EQ(core::parse_settings(core::settings_to_text(settings)), settings);
}

TEST(SettingsRecord, ReadsTheOlderEcoWordButWritesEco) {
    // The old word is accepted on input only; saving the record again replaces it with "eco".
    const auto settings = core::parse_settings(R"({"performance_profile":"low_resource"})");
    EXPECT_EQ(settings.performance_profile, core::PerformanceProfile::Eco);
    EXPECT_EQ(core::to_json(settings)["performance_profile"], "eco");
    EXPECT_EQ(core::parse_performance_profile("low_resource"), core::PerformanceProfile::Eco);
    // The word parsers return an empty result for an unknown word, unlike parse_settings, which
    // throws.
    EXPECT_EQ(core::parse_memory_policy("Safe"), std::nullopt);
}

// One refused text and the start of its message. An empty message_start matches any message, so
// such a row only demands that a JsonError is thrown.
struct RefusedSettings {
    const char* name;
    const char* text;
    const char* message_start;
};

class SettingsRefused : public testing::TestWithParam<RefusedSettings> {};

TEST_P(SettingsRefused, NamesTheFault) {
    try {
        core::parse_settings(GetParam().text);
        FAIL() << "accepted";
    } catch (const core::json::JsonError& error) {
        EXPECT_EQ(std::string(error.what()).rfind(GetParam().message_start, 0), 0u) << error.what();
    }
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation. The column is that of the value's last character: the escape in the models_dir row
// takes six characters in the text, which puts the closing quote at column 29. The download count
// is limited to 255 at reading, long before the narrower range of normalise_settings applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRefused,
    testing::Values(
        RefusedSettings{"NotAnObject", R"(["en"])",
                        "invalid type: sequence, expected struct AppSettings"},
        RefusedSettings{"Empty", "", ""}, RefusedSettings{"TextAfterObject", R"({} x)", ""},
        RefusedSettings{"RepeatedKey", R"({"theme":"dark","theme":"light"})",
                        "duplicate field `theme`"},
        RefusedSettings{"WordInOtherCase", R"({"theme":"Dark"})", "unknown variant `Dark`"},
        RefusedSettings{"NullForFlag", R"({"telemetry_enabled":null})", "invalid type: null"},
        RefusedSettings{"DownloadsAbove255", R"({"max_concurrent_downloads":300})",
                        "invalid value: integer `300`"},
        RefusedSettings{"NegativeDownloads", R"({"max_concurrent_downloads":-1})",
                        "invalid value: integer `-1`"},
        RefusedSettings{"FractionalOverride", R"({"threads_override":1.5})",
                        "invalid type: floating point"},
        RefusedSettings{"NullVoiceLanguage", R"({"voice_language":null})", "invalid type: null"},
        RefusedSettings{"RepeatedOlderEcoWord",
                        R"({"performance_profile":"eco","performance_profile":"low_resource"})",
                        "duplicate field `performance_profile`"},
        RefusedSettings{"NulInModelsDir", R"({"models_dir":"/srv/a\u0000b"})",
                        "invalid value: string \"/srv/a\\u0000b\", expected a folder path without "
                        "NUL bytes at line 1 column 29"},
        RefusedSettings{"NulInDataDir", R"({"data_dir":"\u0000"})", "invalid value: string"},
        RefusedSettings{"NumberBeyondADouble", R"({"threads_override":1e400})",
                        "number out of range at line 1 column 25"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsRecord, MissingKeysTakeDefaultsAndUnknownKeysAreSkipped) {
    // The unknown keys hold numbers too large for a double and a repeated name. Either would be
    // refused in a known field, but here they must not stop theme from being read.
    const auto settings = core::parse_settings(
        R"( {"theme":"dark","later":{"a":[1,2e400]},"more":[null],"more":-1e999} )");
    core::AppSettings expected;
    expected.theme = core::Theme::Dark;
    EXPECT_EQ(settings, expected);
}

// A record before and after normalising. The whole struct is compared, so a change to an unrelated
// field fails too.
struct Clamp {
    const char* name;
    core::AppSettings given;
    core::AppSettings expected;
};

class SettingsNormalised : public testing::TestWithParam<Clamp> {};

TEST_P(SettingsNormalised, BringsTheFieldIntoRange) {
    EXPECT_EQ(core::normalise_settings(GetParam().given), GetParam().expected);
}

// Builds a default record with one change. The parameter is a plain function pointer, which fixes
// the type behind auto& in the lambdas below; a lambda with a capture would not convert to it.
core::AppSettings with(void (*change)(core::AppSettings&)) {
    core::AppSettings settings;
    change(settings);
    return settings;
}

// The ranges shown are 1 to 4 downloads, 256 to 131072 for context length, 1 to 256 threads and at
// most 1440 idle minutes, with 0 left alone. Values outside go to the nearest end, so 9 downloads
// become 4. A voice language has no nearest value: "EN" is not lower-cased but falls back to the
// default, as "fr" and empty text do.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsNormalised,
    testing::Values(
        Clamp{"NoDownloadsBecomeOne", with([](auto& s) { s.max_concurrent_downloads = 0; }),
              with([](auto& s) { s.max_concurrent_downloads = 1; })},
        Clamp{"ManyDownloadsBecomeFour", with([](auto& s) { s.max_concurrent_downloads = 9; }),
              with([](auto& s) { s.max_concurrent_downloads = 4; })},
        Clamp{"ShortContextRaised", with([](auto& s) { s.context_length_override = 100; }),
              with([](auto& s) { s.context_length_override = 256; })},
        Clamp{"LongContextLowered", with([](auto& s) { s.context_length_override = 200000; }),
              with([](auto& s) { s.context_length_override = 131072; })},
        Clamp{"NoThreadsBecomeOne", with([](auto& s) { s.threads_override = 0; }),
              with([](auto& s) { s.threads_override = 1; })},
        Clamp{"ManyThreadsLowered", with([](auto& s) { s.threads_override = 1000; }),
              with([](auto& s) { s.threads_override = 256; })},
        Clamp{"ZeroIdleMinutesStay", with([](auto& s) { s.unload_after_idle_minutes = 0; }),
              with([](auto& s) { s.unload_after_idle_minutes = 0; })},
        Clamp{"LongIdleLowered", with([](auto& s) { s.unload_after_idle_minutes = 5000; }),
              with([](auto& s) { s.unload_after_idle_minutes = 1440; })},
        Clamp{"UpperCaseVoiceLanguage", with([](auto& s) { s.voice_language = "EN"; }),
              core::AppSettings{}},
        Clamp{"UnknownVoiceLanguage", with([](auto& s) { s.voice_language = "fr"; }),
              core::AppSettings{}},
        Clamp{"EmptyVoiceLanguage", with([](auto& s) { s.voice_language = ""; }),
              core::AppSettings{}},
        Clamp{"UkrainianStays", with([](auto& s) { s.voice_language = "uk"; }),
              with([](auto& s) { s.voice_language = "uk"; })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsParse, RepeatsOutsideTheRecordAreSkippedButAFieldGivenTwiceIsNot) {
    using sorvanel::core::parse_settings;
    using sorvanel::core::Theme;
    // The repeat is inside an unknown key's value, where no field is read.
    EXPECT_EQ(parse_settings(R"({"theme":"dark","x":{"a":1,"a":2}})").theme, Theme::Dark);
    EXPECT_EQ(parse_settings(R"({"x":1,"x":2,"theme":"dark"})").theme, Theme::Dark);
    try {
        parse_settings(R"({"theme":"dark","theme":"light"})");
        FAIL() << "a repeated field was accepted";
    } catch (const sorvanel::core::json::JsonError& e) {
        // The whole message is compared here: a repeated field is reported without a position.
        EXPECT_EQ(std::string(e.what()), "duplicate field `theme`");
    }
}

TEST(SettingsRecord, AFolderPathWithANulByteIsRefusedAsTheInterfaceSendsIt) {
    for (const char* key : {"models_dir", "data_dir"}) {
        core::json::Json value = core::json::Json::object();
        // The explicit length of 16 (11 characters, the NUL, then 4) carries the text past the
        // NUL; without it the string would end at /srv/models.
        value[key] = std::string("/srv/models\0/etc", 16);
        try {
            // This path starts from a ready JSON value with no source text, so the expected
            // message has no line or column.
            core::settings_from_json(value);
            // Unlike FAIL, this does not leave the test, so data_dir is still tried when
            // models_dir goes wrong.
            ADD_FAILURE() << key << " accepted";
        } catch (const core::json::JsonError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "invalid value: string \"/srv/models\\u0000/etc\", expected a folder path "
                      "without NUL bytes");
        }
    }
}
