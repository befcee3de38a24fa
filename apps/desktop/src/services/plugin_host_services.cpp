/*
 * Carries out what plug-ins ask of the application: inference, key-value storage, clipboard and
 * logging. Inference goes to the shared runtime, storage calls lock the database for their whole
 * length, and the clipboard calls with and without a deadline meet in two private helpers.
 * Failures leave as exceptions, except in storage_usage, which turns a CoreError into an empty
 * result, and log, which swallows them. The only state changed in the object itself is the list of
 * kept log lines, under its own mutex.
 */
#include "services/plugin_host_services.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/generation.hpp"

#include <fmt/format.h>

#include <chrono>

namespace sorvanel::desktop::host {

namespace log = core::log;
using core::CoreError;
using plugin_host::Deadline;

namespace {

constexpr const char* kClipboardUnavailable =
    "the clipboard is only available while the window is open";

}  // namespace

// Storage and runtime must not be null, as the methods dereference them unchecked. A null window
// is allowed and makes the clipboard calls throw. Shared ownership keeps all three alive as long
// as this object.
DesktopHostServices::DesktopHostServices(std::shared_ptr<WindowClipboard> window,
                                         std::shared_ptr<storage::Storage> storage,
                                         std::shared_ptr<llama::runtime::Runtime> runtime)
    : m_window(std::move(window)), m_storage(std::move(storage)), m_runtime(std::move(runtime)) {}

core::chat::InferAnswer DesktopHostServices::infer(const std::string& plugin_id,
                                                   const core::chat::InferRequest& request) {
    log::debug(kLogTarget, "plugin requested inference", {{"plugin", plugin_id}});
    // nullopt means that the generation gets no deadline from here.
    return llama::runtime::generate_for_plugin(*m_runtime, request, std::nullopt);
}

core::chat::InferAnswer DesktopHostServices::infer_before_deadline(
    const std::string& plugin_id, const core::chat::InferRequest& request, Deadline deadline) {
    log::debug(kLogTarget, "plugin requested inference", {{"plugin", plugin_id}});
    // A request whose time is already up is refused before the runtime is asked. The deadline is a
    // point on the steady clock, not a duration, so time spent before this call counts and changes
    // to the system clock do not move it.
    if (std::chrono::steady_clock::now() >= deadline)
        throw CoreError::runtime("the plugin's time limit has passed");
    return llama::runtime::generate_for_plugin(*m_runtime, request, deadline);
}

std::optional<std::uint64_t> DesktopHostServices::storage_usage(const std::string& plugin_id) {
    try {
        auto db = storage::lock(*m_storage);
        // LENGTH counts characters for text but bytes for a blob, hence the casts: key "é" with
        // value "abc" counts 2 + 3 = 5 bytes. SUM over no rows is NULL, which COALESCE turns into
        // 0 for a plug-in that has stored nothing.
        auto statement = db->prepare(
            "SELECT COALESCE(SUM(LENGTH(CAST(key AS BLOB)) + LENGTH(CAST(value AS BLOB))), 0)\n"
            "FROM plugin_storage WHERE plugin_id = ?1");
        statement.bind_text(1, plugin_id);
        if (!statement.step()) return 0;
        const std::int64_t used = statement.integer(0);
        // Guards the cast: a negative number would become a huge unsigned one.
        return used > 0 ? static_cast<std::uint64_t>(used) : 0;
    } catch (const CoreError&) {
        // An unknown usage only skips the quota check; the write reports its own failure.
        return std::nullopt;
    }
}

std::optional<std::string> DesktopHostServices::storage_get(const std::string& plugin_id,
                                                            const std::string& key) {
    auto db = storage::lock(*m_storage);
    auto statement =
        db->prepare("SELECT value FROM plugin_storage WHERE plugin_id = ?1 AND key = ?2");
    statement.bind_text(1, plugin_id).bind_text(2, key);
    // A missing key gives nullopt, which a caller can tell from a stored empty string. Database
    // errors are not caught here, unlike in storage_usage.
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

void DesktopHostServices::storage_set(const std::string& plugin_id, const std::string& key,
                                      const std::string& value) {
    auto db = storage::lock(*m_storage);
    // One statement both inserts and replaces, so a plug-in has one row per key and writing a key
    // again overwrites its value and time. The conflict target is the pair, so two plug-ins can
    // use the same key without touching each other's data.
    auto statement = db->prepare(
        "INSERT INTO plugin_storage (plugin_id, key, value, updated_at)\n"
        "VALUES (?1, ?2, ?3, ?4)\n"
        "ON CONFLICT(plugin_id, key) DO UPDATE\n"
        "SET value = excluded.value, updated_at = excluded.updated_at");
    statement.bind_text(1, plugin_id)
        .bind_text(2, key)
        .bind_text(3, value)
        .bind_int(4, storage::unix_now());
    statement.execute();
}

std::string DesktopHostServices::read_clipboard(const std::string& plugin_id,
                                                std::optional<Deadline> deadline) {
    // Without a window the call fails as unsupported, which callers can tell from the io error of
    // a clipboard that exists but could not be read.
    if (!m_window) throw CoreError::unsupported(kClipboardUnavailable);
    std::string text;
    try {
        text = m_window->read_text(deadline);
    } catch (const std::exception& e) {
        // The window reports failures as std::runtime_error; rethrowing them as CoreError gives
        // callers the same error type as above, with the reason kept in the text.
        throw CoreError::io(fmt::format("cannot read the clipboard: {}", e.what()));
    }
    // Logged once it has happened: a refused or failed read read nothing.
    log::info(kLogTarget, "plugin read the clipboard", {{"plugin", plugin_id}});
    return text;
}

void DesktopHostServices::write_clipboard(const std::string& plugin_id, const std::string& text,
                                          std::optional<Deadline> deadline) {
    if (!m_window) throw CoreError::unsupported(kClipboardUnavailable);
    try {
        m_window->write_text(text, deadline);
    } catch (const std::exception& e) {
        throw CoreError::io(fmt::format("cannot write the clipboard: {}", e.what()));
    }
    // Reached only after write_text returned, so a failed write leaves no line saying that the
    // clipboard was replaced. The text itself is not logged.
    log::info(kLogTarget, "plugin replaced the clipboard", {{"plugin", plugin_id}});
}

std::string DesktopHostServices::clipboard_read(const std::string& plugin_id) {
    // Without a deadline the wait for the window's thread has no time limit.
    return read_clipboard(plugin_id, std::nullopt);
}

void DesktopHostServices::clipboard_write(const std::string& plugin_id, const std::string& text) {
    write_clipboard(plugin_id, text, std::nullopt);
}

std::string DesktopHostServices::clipboard_read_before_deadline(const std::string& plugin_id,
                                                                Deadline deadline) {
    return read_clipboard(plugin_id, deadline);
}

void DesktopHostServices::clipboard_write_before_deadline(const std::string& plugin_id,
                                                          const std::string& text,
                                                          Deadline deadline) {
    write_clipboard(plugin_id, text, deadline);
}

void DesktopHostServices::log(const std::string& plugin_id, plugin_host::PluginLogLevel level,
                              const std::string& message) noexcept {
    // The method is noexcept, so an exception that got out would end the whole program.
    try {
        const std::string_view word = plugin_host::log_level_word(level);
        log::info(kLogTarget, message, {{"plugin", plugin_id}, {"level", word}});
        // The kept line is shown as one line of a list: a line break in the
        // message must not make it look like a line of another plug-in.
        std::string line = log::one_line(fmt::format("[{}] {}: {}", word, plugin_id, message));
        // Taken only after the line is built, so formatting does not hold up other plug-ins or
        // log_lines.
        std::lock_guard lock(m_log_mutex);
        // Dropping the oldest line before adding keeps the list within the limit: with 200 kept,
        // the 201st call removes the first.
        if (m_log_lines.size() >= kMaxPluginLogLines) m_log_lines.pop_front();
        m_log_lines.push_back(std::move(line));
    } catch (const std::exception&) {
        // Only memory can run out here; the line is lost and the plug-in goes on.
    }
}

std::vector<std::string> DesktopHostServices::log_lines() const {
    std::lock_guard lock(m_log_mutex);
    // The copy is made while the lock is held, so the caller can go through it while plug-ins keep
    // logging.
    return {m_log_lines.begin(), m_log_lines.end()};
}

std::shared_ptr<DesktopHostServices> new_host_services(
    std::shared_ptr<WindowClipboard> window, std::shared_ptr<storage::Storage> storage,
    std::shared_ptr<llama::runtime::Runtime> runtime) {
    return std::make_shared<DesktopHostServices>(std::move(window), std::move(storage),
                                                 std::move(runtime));
}

}  // namespace sorvanel::desktop::host
