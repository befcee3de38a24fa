#pragma once

// Thin owners of SQLite's C handles. Every failure of the database layer
// (open, prepare, bind, step, a column of an unexpected storage class) throws
// a Storage CoreError with SQLite's own text, so "database is locked" or
// "database or disk is full" reaches the user, and the error codes, as said.
// Values reach SQL only through numbered parameters ("?1", "?2", ...).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sorvanel/core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sorvanel::storage {

// Any failure text of the database layer as a Storage error.
core::CoreError to_storage_error(std::string_view database_text);

class Statement;

// One open connection. Not thread-safe by itself: the `Storage` handle's
// mutex serialises every use, so SQLite's own connection mutex is off.
class Connection {
public:
    // Opens read-write, creating the file when absent, with extended result
    // codes and the busy timeout set from the start.
    static Connection open(const std::filesystem::path& path, int busy_timeout_ms);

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

private:
    explicit Connection(sqlite3* db) : m_db(db) {}
    sqlite3* m_db = nullptr;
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
    std::int64_t integer(int column) const;
    bool flag(int column) const;  // true when not 0

private:
    [[noreturn]] void fail() const;
    [[noreturn]] void wrong_type(int column) const;
    void check_bind(int result) const;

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
