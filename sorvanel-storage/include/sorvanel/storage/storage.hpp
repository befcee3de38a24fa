#pragma once

// The one way into the application database: a single connection behind a
// single mutex, shared by every thread that stores or reads anything, and a
// second connection for long writes (see `lock_writer`).
//
// Each operation takes the lock for its own statements (or its one
// transaction) and releases it; the mutex is not re-entrant, so an operation
// that reads back through another operation releases its lock first. Work
// that needs no database (validation, new identifiers) happens before the
// lock is taken, and nothing slow (the model, the network, the interface) is
// ever called while it is held.
//
// A holder that throws cannot leave the database half-changed: every
// multi-statement change is one `Transaction`, rolled back by its destructor,
// and std::mutex is simply released on unwinding. So unlike runtimes where a
// failed holder poisons its lock, there is no poisoned state to carry.

#include "sorvanel/storage/database.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace sorvanel::storage {

inline constexpr std::int64_t SCHEMA_VERSION = 4;
// The migration that adds the search index over the messages' text.
inline constexpr std::int64_t SEARCH_INDEX_VERSION = 4;

// Script i takes the schema from version i-1 to version i.
extern const std::array<std::string_view, SCHEMA_VERSION> MIGRATIONS;

class Storage;

// The connection while the handle's mutex is held.
class Locked {
public:
    Connection& connection() { return *m_connection; }
    Connection* operator->() { return m_connection; }

private:
    friend Locked lock(Storage& storage);
    friend Locked lock_writer(Storage& storage);
    Locked(std::unique_lock<std::mutex> guard, Connection& connection)
        : m_guard(std::move(guard)), m_connection(&connection) {}

    std::unique_lock<std::mutex> m_guard;
    Connection* m_connection;
};

class Storage {
public:
    // Takes an opened, configured and migrated connection; see `open`.
    Storage(std::filesystem::path path, Connection connection);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    friend Locked lock(Storage& storage);
    friend Locked lock_writer(Storage& storage);
    friend const DatabaseHealth& health(const Storage& storage);

    std::filesystem::path m_path;
    std::mutex m_mutex;
    Connection m_connection;  // guarded by m_mutex
    std::mutex m_writer_mutex;
    std::optional<Connection> m_writer;  // guarded by m_writer_mutex; opened on first use
};

// Opens (creating it and its folder when absent), configures and migrates
// the database file. Io error when the folder cannot be made; Storage error
// for everything SQLite refuses and for a schema newer than this build.
//
// A file SQLite can only read (the disk is full and the shared-memory file
// cannot be made) is opened for reading when it needs no migration: reads
// work and every write answers with the disk_full error. A file that fails
// the start-up check opens damaged: reads that still work work, and every
// write answers with the damage message for the rest of the run.
std::shared_ptr<Storage> open(const std::filesystem::path& path);
// The same, with the time the start-up integrity check may take (0 skips it).
std::shared_ptr<Storage> open(const std::filesystem::path& path,
                              std::chrono::milliseconds check_budget);

// Any thread. Whether the file is damaged or open for reading only.
const DatabaseHealth& health(const Storage& storage);

// Any thread. Waits for the handle's mutex without a time limit.
Locked lock(Storage& storage);

// Any thread. The connection for a long write (an import of thousands of
// rows in one transaction). It has a mutex of its own, so `lock` never waits
// behind it: the file is in WAL mode, so other operations read on while the
// write is open, and one that writes waits in SQLite's busy handler (up to
// the busy timeout) rather than on a mutex. Long writes wait for each other.
Locked lock_writer(Storage& storage);

// Whole seconds since the Unix epoch, 0 before it: the clock of every
// stored time.
std::int64_t unix_now();

}  // namespace sorvanel::storage
