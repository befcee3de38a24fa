#include "sorvanel/storage/storage.hpp"

#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/file.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <unistd.h>

namespace sorvanel::storage {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// The start-up check reads every page of the file. Up to this size that takes
// a few milliseconds, paid by every console verb; a larger history is checked
// by SQLite wherever it reads, and the time limit guards a slow disk.
constexpr std::uintmax_t kQuickCheckMaxBytes = std::uintmax_t{16} * 1024 * 1024;
constexpr std::chrono::milliseconds kQuickCheckBudget{200};
constexpr std::string_view kMigrationsTarget = "sorvanel_storage::migrations";
constexpr std::string_view kLogTarget = "sorvanel_storage";

std::int64_t read_user_version(Connection& connection) {
    Statement statement(connection, "PRAGMA user_version");
    if (!statement.step()) {
        throw to_storage_error("PRAGMA user_version returned no row");
    }
    return statement.integer(0);
}

// Indexes the messages stored before the index existed, in batches so the
// log can say how far it got: a large history takes a few seconds. Runs in
// the migration's transaction, so an interrupted build leaves no half index.
void fill_search_index(Connection& connection) {
    constexpr std::int64_t kBatch = 10000;
    std::int64_t total = 0;
    {
        Statement count(connection, "SELECT COUNT(*) FROM messages");
        if (count.step()) total = count.integer(0);
    }
    std::int64_t indexed = 0;
    std::int64_t last_rowid = 0;
    while (indexed < total) {
        // The batch's last row first: a virtual table takes no RETURNING.
        std::int64_t upto = 0;
        {
            Statement bound(connection,
                            "SELECT MAX(rowid) FROM (SELECT rowid FROM messages WHERE rowid > ?1 "
                            "ORDER BY rowid LIMIT ?2)");
            bound.bind_int(1, last_rowid).bind_int(2, kBatch);
            if (!bound.step() || bound.is_null(0)) break;
            upto = bound.integer(0);
        }
        Statement batch(connection,
                        "INSERT INTO messages_search (rowid, content) "
                        "SELECT rowid, content FROM messages WHERE rowid > ?1 AND rowid <= ?2");
        batch.bind_int(1, last_rowid).bind_int(2, upto).execute();
        indexed += connection.changes();
        last_rowid = upto;
        core::log::info(kMigrationsTarget, "building the conversation search index",
                        {{"indexed", indexed}, {"total", total}});
    }
}

// Each migration commits on its own, so a failure part-way leaves the file
// at the version of the last migration that completed.
void migrate(Connection& connection, std::int64_t from_version) {
    // A negative version (set by hand) counts as a new file: all scripts run.
    for (std::int64_t version = std::max<std::int64_t>(from_version, 0) + 1;
         version <= SCHEMA_VERSION; ++version) {
        Transaction transaction(connection);
        connection.execute_batch(std::string(MIGRATIONS.at(static_cast<std::size_t>(version - 1))));
        if (version == SEARCH_INDEX_VERSION) fill_search_index(connection);
        // PRAGMA takes no parameters; the value is our own loop counter.
        connection.execute_batch(fmt::format("PRAGMA user_version = {}", version));
        transaction.commit();
        core::log::info(kMigrationsTarget, "applied database migration", {{"version", version}});
    }
}

// What each connection sets for itself; the journal mode belongs to the file.
void configure(Connection& connection) {
    // In WAL mode NORMAL already survives the program being killed, but a
    // power cut or a crash of the system can still roll back the last
    // commits. A message the user sent is worth one sync per commit; writes
    // come at the pace of a conversation, so FULL costs nothing noticeable.
    connection.execute_batch("PRAGMA synchronous = FULL;");
    // Holds for this connection only, so it is set on every open; the
    // cascade from conversations to messages depends on it.
    connection.execute_batch("PRAGMA foreign_keys = ON;");
}

void refuse_newer_schema(std::int64_t version) {
    if (version > SCHEMA_VERSION) {
        throw core::CoreError::storage(fmt::format(
            "database schema v{} is newer than this build (v{}); update Sorvanel to open it",
            version, SCHEMA_VERSION));
    }
}

// A bounded "PRAGMA quick_check": damage found now is reported before the
// window lists conversations it cannot open, and stops writes for the run.
// A check that runs out of time proves nothing and is dropped; damage it did
// not reach is still caught wherever SQLite meets it later.
void check_integrity(Connection& connection, std::chrono::milliseconds budget) {
    if (budget.count() <= 0) {
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + budget;
    auto out_of_time = [](void* context) -> int {
        return std::chrono::steady_clock::now() >
               *static_cast<const std::chrono::steady_clock::time_point*>(context);
    };
    sqlite3_progress_handler(connection.raw(), 1000, out_of_time, &deadline);
    try {
        Statement check(connection, "PRAGMA quick_check(1)");
        if (check.step()) {
            const std::string verdict = check.text(0);
            if (verdict != "ok") connection.health().mark_damaged(verdict);
        }
    } catch (const core::CoreError& error) {
        // Damage met by the check itself is recorded on the way; running out
        // of time ("interrupted") is not a finding; a full disk is the open's
        // to answer.
        if (core::error_code(error) == "disk_full") {
            sqlite3_progress_handler(connection.raw(), 0, nullptr, nullptr);
            throw;
        }
        if (!connection.health().damaged()) {
            core::log::debug(kLogTarget, "database check not finished",
                             {{"error", error.message()}});
        }
    }
    sqlite3_progress_handler(connection.raw(), 0, nullptr, nullptr);
}

// Pages committed to the write-ahead log but not yet copied into the file: a
// read that skips the log would not see them.
bool has_pending_log(const std::filesystem::path& path) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path.native() + "-wal", ignored);
    return !ignored && size > 0;
}

struct Opened {
    Connection connection;
    std::int64_t version;
};

Opened open_for_writing(const std::filesystem::path& path,
                        const std::shared_ptr<DatabaseHealth>& health,
                        std::chrono::milliseconds check_budget) {
    Connection connection = Connection::open(path, kBusyTimeoutMs, health);
    // The version is read before anything is set: switching to WAL rewrites
    // the file's header and adds files beside it, and a file this build
    // refuses must be left exactly as it was.
    const std::int64_t version = read_user_version(connection);
    refuse_newer_schema(version);
    check_integrity(connection, check_budget);
    if (auto damage = health->damaged()) {
        // Nothing is written into a damaged file, a migration least of all.
        if (version < SCHEMA_VERSION) throw *damage;
        configure(connection);
        return {std::move(connection), version};
    }
    // WAL lets readers go on while a long write is open on the other connection.
    connection.execute_batch("PRAGMA journal_mode = WAL;");
    configure(connection);
    migrate(connection, version);
    return {std::move(connection), version};
}

// On a full disk even reading can fail: a WAL database needs its
// shared-memory file, and creating it takes space; a folder on a read-only
// mount cannot take that file at all. When the log holds nothing the file
// lacks, the file alone is the whole database, so it can be read without
// that file, and the verbs that only read still work. Writes then answer
// with `why`.
Opened open_for_reading(const std::filesystem::path& path,
                        const std::shared_ptr<DatabaseHealth>& health, const core::CoreError& why) {
    if (has_pending_log(path)) throw why;
    Connection connection =
        Connection::open(path, kBusyTimeoutMs, health, OpenMode::ImmutableReadOnly);
    const std::int64_t version = read_user_version(connection);
    refuse_newer_schema(version);
    if (version < SCHEMA_VERSION) throw why;  // it needs a migration first
    health->mark_read_only(why);
    core::log::warn(kLogTarget, "the database is open for reading only",
                    {{"file", path.string()}, {"error", why.message()}});
    configure(connection);
    return {std::move(connection), version};
}

// Whether a failed open may fall back to reading: the disk is full, or the
// folder takes no new files (a read-only mount, a folder without write
// permission), which is where SQLite's own read-only open stops.
bool may_read_instead(const std::filesystem::path& path, const core::CoreError& error) {
    if (core::error_code(error) == "disk_full") return true;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    return ::access(folder.c_str(), W_OK) != 0;
}

}  // namespace

Storage::Storage(std::filesystem::path path, Connection connection)
    : m_path(std::move(path)), m_connection(std::move(connection)) {}

std::shared_ptr<Storage> open(const std::filesystem::path& path) {
    std::error_code ignored;
    const std::uintmax_t size = std::filesystem::file_size(path, ignored);
    const bool small = ignored || size <= kQuickCheckMaxBytes;
    return open(path, small ? kQuickCheckBudget : std::chrono::milliseconds(0));
}

std::shared_ptr<Storage> open(const std::filesystem::path& path,
                              std::chrono::milliseconds check_budget) {
    // The database holds the user's chats: private to the user. SQLite gives
    // its journal and WAL files the database file's mode, so creating the
    // file first covers them too.
    try {
        if (path.has_parent_path()) platform::create_private_folders(path.parent_path());
        platform::create_private_file(path);
    } catch (const platform::FileError& error) {
        if (error.problem() != platform::FileError::Problem::Os) throw;
        throw core::CoreError::io(fmt::format("cannot create the database file {}: {}",
                                              path.string(),
                                              open_failure_cause(path, error.os_error())));
    }

    auto health = std::make_shared<DatabaseHealth>(path);
    std::optional<Opened> opened;
    try {
        opened.emplace(open_for_writing(path, health, check_budget));
    } catch (const core::CoreError& error) {
        if (health->damaged() || !may_read_instead(path, error)) throw;
        opened.emplace(open_for_reading(path, health, error));
    }
    return std::make_shared<Storage>(path, std::move(opened->connection));
}

const DatabaseHealth& health(const Storage& storage) { return storage.m_connection.health(); }

Locked lock(Storage& storage) {
    std::unique_lock<std::mutex> guard(storage.m_mutex);
    storage.m_connection.enforce_refusal();
    return Locked(std::move(guard), storage.m_connection);
}

Locked lock_writer(Storage& storage) {
    std::unique_lock<std::mutex> guard(storage.m_writer_mutex);
    if (!storage.m_writer) {
        // The handle's own connection tells how this file may be opened; a
        // file opened for reading only gets a second reader.
        std::shared_ptr<DatabaseHealth> shared = storage.m_connection.shared_health();
        const OpenMode mode =
            shared->read_only() ? OpenMode::ImmutableReadOnly : OpenMode::ReadWrite;
        Connection connection = Connection::open(storage.m_path, kBusyTimeoutMs, shared, mode);
        configure(connection);
        storage.m_writer.emplace(std::move(connection));
    }
    storage.m_writer->enforce_refusal();
    return Locked(std::move(guard), *storage.m_writer);
}

std::int64_t unix_now() { return core::unix_now(); }

}  // namespace sorvanel::storage
