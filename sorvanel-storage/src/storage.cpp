#include "sorvanel/storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/file.hpp"

namespace sorvanel::storage {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kMigrationsTarget = "sorvanel_storage::migrations";

std::int64_t read_user_version(Connection& connection) {
    Statement statement(connection, "PRAGMA user_version");
    if (!statement.step()) {
        throw to_storage_error("PRAGMA user_version returned no row");
    }
    return statement.integer(0);
}

// Each migration commits on its own, so a failure part-way leaves the file
// at the version of the last migration that completed.
void migrate(Connection& connection, std::int64_t from_version) {
    // A negative version (set by hand) counts as a new file: all scripts run.
    for (std::int64_t version = std::max<std::int64_t>(from_version, 0) + 1;
         version <= SCHEMA_VERSION; ++version) {
        Transaction transaction(connection);
        connection.execute_batch(std::string(MIGRATIONS.at(static_cast<std::size_t>(version - 1))));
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

}  // namespace

Storage::Storage(std::filesystem::path path, Connection connection)
    : m_path(std::move(path)), m_connection(std::move(connection)) {}

std::shared_ptr<Storage> open(const std::filesystem::path& path) {
    // The database holds the user's chats: private to the user. SQLite gives
    // its journal and WAL files the database file's mode, so creating the
    // file first covers them too.
    try {
        if (path.has_parent_path()) platform::create_private_folders(path.parent_path());
        platform::create_private_file(path);
    } catch (const platform::FileError& error) {
        if (error.problem() != platform::FileError::Problem::Os) throw;
        throw core::error_from_io(error.os_error());
    }

    Connection connection = Connection::open(path, kBusyTimeoutMs);
    // The version is read before anything is set: switching to WAL rewrites
    // the file's header and adds files beside it, and a file this build
    // refuses must be left exactly as it was.
    const std::int64_t version = read_user_version(connection);
    if (version > SCHEMA_VERSION) {
        throw core::CoreError::storage(fmt::format(
            "database schema v{} is newer than this build (v{}); update Sorvanel to open it",
            version, SCHEMA_VERSION));
    }
    // WAL lets readers go on while a long write is open on the other connection.
    connection.execute_batch("PRAGMA journal_mode = WAL;");
    configure(connection);
    migrate(connection, version);
    return std::make_shared<Storage>(path, std::move(connection));
}

Locked lock(Storage& storage) {
    return Locked(std::unique_lock<std::mutex>(storage.m_mutex), storage.m_connection);
}

Locked lock_writer(Storage& storage) {
    std::unique_lock<std::mutex> guard(storage.m_writer_mutex);
    if (!storage.m_writer) {
        Connection connection = Connection::open(storage.m_path, kBusyTimeoutMs);
        configure(connection);
        storage.m_writer.emplace(std::move(connection));
    }
    return Locked(std::move(guard), *storage.m_writer);
}

std::int64_t unix_now() { return core::unix_now(); }

}  // namespace sorvanel::storage
