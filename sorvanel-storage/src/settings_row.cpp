#include "sorvanel/storage/settings_row.hpp"

#include "sorvanel/core/log.hpp"

#include <optional>

namespace sorvanel::storage {
namespace {

constexpr std::string_view kLogTarget = "sorvanel_storage::settings";

std::optional<std::string> read_value(Connection& connection, std::string_view key) {
    Statement statement(connection, "SELECT value FROM settings WHERE key = ?1");
    statement.bind_text(1, key);
    if (!statement.step()) {
        return std::nullopt;
    }
    return statement.text(0);
}

void write_value(Connection& connection, std::string_view key, std::string_view value) {
    Statement statement(connection,
                        "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    statement.bind_text(1, key).bind_text(2, value);
    statement.execute();
}

// Copies an unreadable settings text aside. Returns whether the copy changed
// anything, so a text that is already kept is not reported twice.
bool keep_unreadable(Connection& connection, std::string_view text) {
    Statement statement(connection,
                        "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value "
                        "WHERE value <> excluded.value");
    statement.bind_text(1, kUnreadableSettingsKey).bind_text(2, text);
    statement.execute();
    return connection.changes() > 0;
}

// An empty or all-blank text holds nothing worth keeping.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The decoding failure's text, or nothing when the text decodes.
// The reader's text quotes the stored values (folder paths among them), which
// do not belong in the log: only the kind of fault and where it is are kept.
std::string without_values(std::string_view reader_text) {
    const auto at = reader_text.rfind(" at line ");
    const std::string_view where = at == std::string_view::npos ? "" : reader_text.substr(at);
    for (std::string_view kind :
         {"invalid type", "invalid value", "unknown variant", "duplicate field", "missing field",
          "trailing characters", "EOF while parsing", "number out of range",
          "recursion limit exceeded"}) {
        if (reader_text.starts_with(kind)) return std::string(kind) + std::string(where);
    }
    return "not a settings record" + std::string(where);
}

std::optional<std::string> decoding_failure(std::string_view text,
                                            core::AppSettings* out = nullptr) {
    try {
        core::AppSettings decoded = core::parse_settings(text);
        if (out != nullptr) {
            *out = std::move(decoded);
        }
        return std::nullopt;
    } catch (const core::json::JsonError& error) {
        return without_values(error.what());
    }
}

}  // namespace

std::string serialize_settings(const core::AppSettings& settings) {
    return core::settings_to_text(settings);
}

core::AppSettings try_load_settings(Storage& storage, std::string_view purpose) {
    try {
        return load_settings(storage);
    } catch (const std::exception& error) {
        core::log::warn(kLogTarget, "settings unreadable; using the defaults",
                        {{"for", purpose}, {"error", error.what()}});
        return core::AppSettings{};
    }
}

core::AppSettings load_settings(Storage& storage) {
    auto db = lock(storage);
    const std::optional<std::string> stored = read_value(db.connection(), kSettingsKey);
    core::AppSettings settings;
    if (stored) {
        if (const auto failure = decoding_failure(*stored, &settings)) {
            // The whole record falls back to the defaults, as a partly
            // readable record could pair settings that were never chosen
            // together. The text itself is kept for the user to recover.
            settings = core::AppSettings{};
            core::log::warn(kLogTarget, "stored settings unreadable; using defaults",
                            {{"error", *failure}});
            if (!is_blank(*stored)) {
                try {
                    keep_unreadable(db.connection(), *stored);
                } catch (const core::CoreError& error) {
                    // Loading still succeeds: the next save refuses to write
                    // over the text until it has been kept.
                    core::log::warn(kLogTarget, "could not keep unreadable settings",
                                    {{"error", error.message()}});
                }
            }
        }
    }
    return core::normalise_settings(std::move(settings));
}

void save_settings(Storage& storage, const core::AppSettings& settings) {
    const std::string text = serialize_settings(core::normalise_settings(settings));
    auto db = lock(storage);
    Transaction transaction(db.connection());
    const std::optional<std::string> stored = read_value(db.connection(), kSettingsKey);
    if (stored && !is_blank(*stored)) {
        if (const auto failure = decoding_failure(*stored)) {
            if (keep_unreadable(db.connection(), *stored)) {
                core::log::warn(kLogTarget, "kept unreadable settings before saving",
                                {{"error", *failure}});
            }
        }
    }
    write_value(db.connection(), kSettingsKey, text);
    transaction.commit();
}

}  // namespace sorvanel::storage
