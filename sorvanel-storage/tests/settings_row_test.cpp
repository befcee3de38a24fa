/*
 * Checks how the application settings are kept as one JSON text in the settings table. The fixture
 * writes raw values past the library and reads rows back, so the tests see both what a load makes
 * of odd text and what a save really stores. Text that cannot be parsed gives the defaults and is
 * kept under a second key before anything overwrites it, while a value of the wrong column type is
 * an error. A log capture, started before the calls under test, shows which of these cases are
 * reported.
 */
#include "sorvanel/storage/settings_row.hpp"

#include "scratch_database.hpp"

#include "sorvanel/core/log.hpp"

#include <gtest/gtest.h>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
namespace slog = sorvanel::core::log;
using storage::testing::query_integer;
using storage::testing::ScratchFolder;

namespace {

class SettingsRow : public testing::Test {
protected:
    // Bypasses save_settings, which would normalise the value, so any text at all can be put into
    // the row, including text that is not JSON.
    void store_raw(const std::string& value) {
        auto db = storage::lock(*m_db);
        // Declared after db and so destroyed before it: the statement is gone before the lock is
        // released at the end of the function.
        storage::Statement statement(
            db.connection(),
            "INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', ?1)");
        statement.bind_text(1, value);
        statement.execute();
    }

    // An absent row gives nullopt, which keeps it apart from a row holding an empty text.
    std::optional<std::string> row(std::string_view key) {
        auto db = storage::lock(*m_db);
        storage::Statement statement(db.connection(), "SELECT value FROM settings WHERE key = ?1");
        statement.bind_text(1, key);
        if (!statement.step()) {
            return std::nullopt;
        }
        return statement.text(0);
    }

    ScratchFolder m_folder;
    std::shared_ptr<storage::Storage> m_db = storage::open(m_folder / "sorvanel.db");
};

// Starts from the defaults, so a case names only the field that differs. The generic lambdas
// passed in capture nothing, which is what lets them convert to this plain function pointer.
core::AppSettings with(void (*change)(core::AppSettings&)) {
    core::AppSettings settings;
    change(settings);
    return settings;
}

// `stored` is a std::string because one case carries a NUL byte inside it. That case gives the
// length 17 explicitly, 16 characters of JSON and the NUL; built from a plain C string, it would
// end before the NUL and become a valid object.
struct StoredCase {
    const char* name;
    std::string stored;
    core::AppSettings expected;
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class StoredSettings : public SettingsRow, public testing::WithParamInterface<StoredCase> {};

}  // namespace

TEST_F(SettingsRow, NoRowLoadsTheDefaults) {
    slog::Capture capture;
    EXPECT_EQ(storage::load_settings(*m_db), core::AppSettings{});
    // A missing row is the normal state of a new database, so it must not be logged as a fault.
    EXPECT_TRUE(capture.events().empty());
}

// Loading is all or nothing when the text has a fault: a wrong word, a repeated key, even with
// equal values, or text after the object drops the good fields beside it too. Comparing the whole
// settings object shows that nothing of them is left.
TEST_P(StoredSettings, LoadAs) {
    store_raw(GetParam().stored);
    EXPECT_EQ(storage::load_settings(*m_db), GetParam().expected);
}

// Numbers that parse but lie out of range are moved to the nearest limit: 0 downloads become 1 and
// 9 become 4, a context of 100 becomes 256 and one of 200000 becomes 131072, and 5000 idle minutes
// become 1440, while 0 idle minutes stay 0. A number the field cannot hold, such as 300 or -1
// downloads, is a fault in the text instead and discards everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredSettings,
    testing::Values(
        StoredCase{"EmptyValue", "", core::AppSettings{}},
        StoredCase{"EmptyObject", "{}", core::AppSettings{}},
        StoredCase{"OnlyTheme", R"({"theme":"dark"})",
                   with([](auto& s) { s.theme = core::Theme::Dark; })},
        StoredCase{"WhiteSpaceAround", " \n\t{\"theme\":\"light\"}\r\n ",
                   with([](auto& s) { s.theme = core::Theme::Light; })},
        StoredCase{"WordInOtherCaseDiscardsAll", R"({"language":"de","theme":"Dark"})",
                   core::AppSettings{}},
        StoredCase{"RepeatedKeyDiscardsAll", R"({"language":"de","language":"de"})",
                   core::AppSettings{}},
        StoredCase{"TextAfterObjectDiscardsAll", R"({"language":"de"} {})", core::AppSettings{}},
        StoredCase{"TextAfterANulByteDiscardsAll", std::string("{\"theme\":\"dark\"}\0", 17),
                   core::AppSettings{}},
        StoredCase{"NulInAFolderPathDiscardsAll",
                   R"({"theme":"dark","models_dir":"/srv/a\u0000b"})", core::AppSettings{}},
        StoredCase{"NullFlagDiscardsAll", R"({"language":"de","telemetry_enabled":null})",
                   core::AppSettings{}},
        StoredCase{"OlderEcoWord", R"({"performance_profile":"low_resource"})",
                   with([](auto& s) { s.performance_profile = core::PerformanceProfile::Eco; })},
        StoredCase{"NoDownloads", R"({"max_concurrent_downloads":0})",
                   with([](auto& s) { s.max_concurrent_downloads = 1; })},
        StoredCase{"NineDownloads", R"({"max_concurrent_downloads":9})",
                   with([](auto& s) { s.max_concurrent_downloads = 4; })},
        StoredCase{"DownloadsBeyondByteDiscardsAll",
                   R"({"language":"de","max_concurrent_downloads":300})", core::AppSettings{}},
        StoredCase{"NegativeDownloadsDiscardsAll",
                   R"({"language":"de","max_concurrent_downloads":-1})", core::AppSettings{}},
        StoredCase{"ShortContext", R"({"context_length_override":100})",
                   with([](auto& s) { s.context_length_override = 256; })},
        StoredCase{"LongContext", R"({"context_length_override":200000})",
                   with([](auto& s) { s.context_length_override = 131072; })},
        StoredCase{"NullContextStaysAbsent", R"({"context_length_override":null})",
                   core::AppSettings{}},
        StoredCase{"NoThreads", R"({"threads_override":0})",
                   with([](auto& s) { s.threads_override = 1; })},
        StoredCase{"ManyThreads", R"({"threads_override":1000})",
                   with([](auto& s) { s.threads_override = 256; })},
        StoredCase{"ZeroIdleMinutes", R"({"unload_after_idle_minutes":0})",
                   with([](auto& s) { s.unload_after_idle_minutes = 0; })},
        StoredCase{"LongIdle", R"({"unload_after_idle_minutes":5000})",
                   with([](auto& s) { s.unload_after_idle_minutes = 1440; })},
        StoredCase{"UpperCaseVoiceLanguage", R"({"voice_language":"EN"})", core::AppSettings{}},
        StoredCase{"UnknownVoiceLanguage", R"({"voice_language":"fr"})", core::AppSettings{}},
        StoredCase{"UkrainianVoice", R"({"voice_language":"uk"})",
                   with([](auto& s) { s.voice_language = "uk"; })},
        StoredCase{"UnknownKeysSkipped",
                   R"({"extra":[1,{"a":2}],"nested":{"b":[]},"chat_thinking":true})",
                   with([](auto& s) { s.chat_thinking = true; })},
        StoredCase{"UnknownKeyHoldingAnyNumberSkipped",
                   R"({"later":[1e400,-1e999],"theme":"dark"})",
                   with([](auto& s) { s.theme = core::Theme::Dark; })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsRow, UnreadableTextIsKeptAsideBeforeDefaultsAreStoredOverIt) {
    // Only the capital D in "Dark" is wrong. The path is there to show that a stored value does
    // not leak into the log.
    const std::string damaged = R"({"language":"de","models_dir":"/srv/models","theme":"Dark"})";
    store_raw(damaged);
    slog::Capture capture;

    // The load itself sets the damaged text aside, so the save that follows has nothing left to
    // rescue.
    EXPECT_EQ(storage::load_settings(*m_db), core::AppSettings{});
    storage::save_settings(*m_db, core::AppSettings{});

    // The kept copy is the stored text unchanged, so a user's values can still be recovered by
    // hand.
    EXPECT_EQ(row("app_settings.unreadable"), damaged);
    EXPECT_EQ(row("app_settings"), storage::serialize_settings(core::AppSettings{}));
    const auto warnings = capture.find("stored settings unreadable; using defaults");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, slog::Level::Warn);
    ASSERT_EQ(warnings[0].fields.size(), 1u);
    EXPECT_EQ(warnings[0].fields[0].name, "error");
    // The kind of fault and its place, never the stored values themselves.
    EXPECT_EQ(warnings[0].fields[0].value.rfind("unknown variant at line 1 column ", 0), 0u)
        << warnings[0].fields[0].value;
    EXPECT_EQ(warnings[0].fields[0].value.find("/srv/models"), std::string::npos);
    // The save found the text already kept and said nothing more.
    EXPECT_EQ(capture.count(slog::Level::Warn, "kept unreadable settings before saving"), 0u);
}

TEST_F(SettingsRow, SaveKeepsAnUnreadableTextEvenWithoutAnEarlierLoad) {
    store_raw("{not json");
    // No load has run, so the save must look at the old row itself before replacing it.
    storage::save_settings(*m_db, core::AppSettings{});
    EXPECT_EQ(row("app_settings.unreadable"), "{not json");
}

// Blank text holds no settings that could be lost, so it loads as the defaults and no second row
// is made for it.
TEST_F(SettingsRow, EmptyTextLeavesNothingToKeep) {
    store_raw("  ");
    EXPECT_EQ(storage::load_settings(*m_db), core::AppSettings{});
    storage::save_settings(*m_db, core::AppSettings{});
    EXPECT_EQ(row("app_settings.unreadable"), std::nullopt);
}

TEST_F(SettingsRow, SaveStoresANormalisedCopyInOneRow) {
    core::AppSettings settings;
    settings.max_concurrent_downloads = 7;
    settings.performance_profile = core::PerformanceProfile::Eco;

    storage::save_settings(*m_db, settings);
    // The second save must replace the row; the count below would otherwise be 2.
    storage::save_settings(*m_db, settings);

    // Normalising works on a copy: the caller keeps its 7 while the stored value is 4.
    EXPECT_EQ(settings.max_concurrent_downloads, 7);
    EXPECT_EQ(storage::load_settings(*m_db).max_concurrent_downloads, 4);
    EXPECT_EQ(query_integer(*m_db, "SELECT COUNT(*) FROM settings"), 1);
    // Looks at the stored text because a load clamps as well, so the 4 loaded above does not prove
    // that the save wrote 4. The comma makes sure the number ends there.
    EXPECT_NE(row("app_settings")->find(R"("max_concurrent_downloads":4,)"), std::string::npos);
}

// The older word is accepted on reading only; one load and save moves the row to the current word.
TEST_F(SettingsRow, OlderEcoWordIsWrittenBackAsEco) {
    store_raw(R"({"performance_profile":"low_resource"})");
    storage::save_settings(*m_db, storage::load_settings(*m_db));
    EXPECT_NE(row("app_settings")->find(R"("performance_profile":"eco")"), std::string::npos);
}

TEST_F(SettingsRow, ValueStoredAsBlobIsAStorageError) {
    // SQLite keeps a blob literal as a blob even in a text column, so the reader meets the wrong
    // column type and never gets as far as parsing. Unlike damaged text, this is raised to the
    // caller.
    storage::testing::execute(*m_db,
                              "INSERT INTO settings (key, value) VALUES ('app_settings', X'7B7D')");
    try {
        storage::load_settings(*m_db);
        FAIL() << "a blob was read as settings";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
        EXPECT_EQ(error.message(), "Invalid column type Blob at index: 0, name: value");
    }
}

// A caller that only tunes what it does by a setting goes on with the
// defaults, and the log says once what it was for and why.
TEST_F(SettingsRow, TryLoadGivesTheDefaultsAndOneWarningForAnUnreadableRow) {
    storage::testing::execute(*m_db,
                              "INSERT INTO settings (key, value) VALUES ('app_settings', X'7B7D')");
    slog::Capture capture;

    // The second argument only labels the warning; it comes back as the "for" field below.
    EXPECT_EQ(storage::try_load_settings(*m_db, "prompt language"), core::AppSettings{});

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, slog::Level::Warn);
    EXPECT_EQ(events[0].message, "settings unreadable; using the defaults");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].name, "for");
    EXPECT_EQ(events[0].fields[0].value, "prompt language");
    EXPECT_EQ(events[0].fields[1].name, "error");
    // The logged text is the error with its kind in front, whereas message() in the test above
    // gives it without "storage error: ".
    EXPECT_EQ(events[0].fields[1].value,
              "storage error: Invalid column type Blob at index: 0, name: value");
}

TEST_F(SettingsRow, TryLoadReadsARowThatLoads) {
    store_raw(R"({"theme":"dark"})");
    slog::Capture capture;
    EXPECT_EQ(storage::try_load_settings(*m_db, "theme").theme, core::Theme::Dark);
    // The label is given here too, but a row that loads must leave the log empty.
    EXPECT_TRUE(capture.events().empty());
}
