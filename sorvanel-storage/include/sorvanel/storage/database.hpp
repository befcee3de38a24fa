#pragma once

// Thin owners of SQLite's C handles. Every failure of the database layer
// (open, prepare, bind, step, a column of an unexpected storage class) throws
// a Storage CoreError. The cause is read from SQLite's extended result code
// and the system error behind it, never from its text alone: a full disk
// often reaches us as a plain "disk I/O error" (the shared-memory file could
// not grow), damage as "database disk image is malformed", and a file that
// cannot be opened as "unable to open database file" without saying which
// file or why. Each of those is rewritten into a message that names the file
// or folder and the cause; other failures keep SQLite's own text.
// Values reach SQL only through numbered parameters ("?1", "?2", ...).

#include "sorvanel/core/error.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace sorvanel::storage {

// Any failure text of the database layer as a Storage error.
core::CoreError to_storage_error(std::string_view database_text);

class Statement;

// What one database file has shown in this run, shared by every connection
// to it. Once SQLite reports damage the file is left alone: no connection
// writes into it again until the program restarts, so what can still be read
// is not made worse. Any thread.
class DatabaseHealth {
public:
    explicit DatabaseHealth(std::filesystem::path path) : m_path(std::move(path)) {}

    const std::filesystem::path& path() const { return m_path; }

    // Records the damage (the first report wins) and logs it once.
    void mark_damaged(std::string_view database_text);
    // The error every later failure of this file answers with while damaged.
    std::optional<core::CoreError> damaged() const;

    // Opened without writing (the disk was full): writes answer with this.
    void mark_read_only(core::CoreError reason);
    std::optional<core::CoreError> read_only() const;

    // The reason no write may be tried, damage first.
    std::optional<core::CoreError> write_refusal() const;

private:
    std::filesystem::path m_path;
    mutable std::mutex m_mutex;
    std::optional<core::CoreError> m_damaged;    // guarded by m_mutex
    std::optional<core::CoreError> m_read_only;  // guarded by m_mutex
};

// The message for a damaged file: names it and says how to recover.
core::CoreError damaged_database_error(const std::filesystem::path& file,
                                       std::string_view database_text);
// A full disk under the database: names the folder and its free space.
core::CoreError disk_full_error(const std::filesystem::path& file, std::string_view database_text);

// Why the file could not be opened or created: a path too long, the file's
// permissions, a folder that takes no files, or the system's own text.
std::string open_failure_cause(const std::filesystem::path& file, int system_errno);

// How a connection reaches the file.
enum class OpenMode {
    ReadWrite,
    // Reads only, through SQLite's "immutable" open: no lock and no
    // shared-memory file are needed, so it works on a full disk. Only sound
    // while nothing else can write the file and no write-ahead log holds
    // pages the file lacks; the caller checks that.
    ImmutableReadOnly,
};

// One open connection. Not thread-safe by itself: the `Storage` handle's
// mutex serialises every use, so SQLite's own connection mutex is off.
class Connection {
public:
    // Opens read-write, creating the file when absent, with extended result
    // codes and the busy timeout set from the start.
    static Connection open(const std::filesystem::path& path, int busy_timeout_ms,
                           std::shared_ptr<DatabaseHealth> health,
                           OpenMode mode = OpenMode::ReadWrite);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs every statement of `sql` in turn; rows are discarded.
    void execute_batch(const std::string& sql);
    Statement prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // True while no transaction is open.
    bool in_autocommit() const;

    sqlite3* raw() const { return m_db; }
    DatabaseHealth& health() const { return *m_health; }
    std::shared_ptr<DatabaseHealth> shared_health() const { return m_health; }

    // The error for the failure SQLite just reported on this connection,
    // classified by its cause. Recording damage on the way.
    core::CoreError last_error(std::string_view fallback_text = {}) const;

    // Once the file is damaged or opened read-only, this connection refuses
    // writes from then on ("PRAGMA query_only"); called as it is taken.
    void enforce_refusal();

private:
    Connection(sqlite3* db, std::shared_ptr<DatabaseHealth> health)
        : m_db(db), m_health(std::move(health)) {}
    sqlite3* m_db = nullptr;
    std::shared_ptr<DatabaseHealth> m_health;
    bool m_query_only = false;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    Statement(Connection& connection, std::string_view sql);
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind_text(int index, std::string_view value);
    Statement& bind_int(int index, std::int64_t value);
    // NULL when absent.
    Statement& bind_opt_text(int index, const std::optional<std::string>& value);
    Statement& bind_null(int index);

    // Advances to the next row; false when there are no more.
    bool step();
    // Runs a statement that returns no rows.
    void execute();

    // Column readers refuse a value of another storage class (a NULL in a
    // text column included), so a damaged row fails loudly instead of
    // turning into an empty string or a zero.
    std::string text(int column) const;
    std::optional<std::string> opt_text(int column) const;
    bool is_null(int column) const;
    std::int64_t integer(int column) const;
    bool flag(int column) const;  // true when not 0

private:
    [[noreturn]] void fail() const;
    [[noreturn]] void wrong_type(int column) const;
    void check_bind(int result) const;

    const Connection* m_connection;
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// A write transaction ("BEGIN IMMEDIATE") that is rolled back when it goes
// out of scope without `commit()`: an exception anywhere between the two
// leaves the database as it was before the transaction.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Ends the transaction; call at most once. When COMMIT itself fails the
    // transaction is still open and the destructor rolls it back.
    void commit();

private:
    Connection& m_connection;
    bool m_done = false;
};

}  // namespace sorvanel::storage
