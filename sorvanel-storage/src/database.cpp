#include "sorvanel/storage/database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cassert>
#include <utility>

#include "sorvanel/core/log.hpp"

namespace sorvanel::storage {
namespace {

constexpr std::string_view kLogTarget = "sorvanel_storage";

std::string_view storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace

core::CoreError to_storage_error(std::string_view database_text) {
    return core::CoreError::storage(std::string(database_text));
}

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    // No connection mutex: the Storage handle's own mutex already makes sure
    // only one thread uses the connection at a time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int result = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (result != SQLITE_OK) {
        const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        sqlite3_close_v2(db);
        throw to_storage_error(text);
    }
    Connection connection(db);
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) {
        throw to_storage_error(sqlite3_errmsg(db));
    }
    return connection;
}

Connection::Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    // close_v2 never fails for want of finalised statements: every Statement
    // is an RAII owner that finalises itself, and any straggler defers the
    // close instead of leaking the handle.
    sqlite3_close_v2(m_db);
}

void Connection::execute_batch(const std::string& sql) {
    char* message = nullptr;
    const int result = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        const std::string text = message != nullptr ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
        throw to_storage_error(text);
    }
}

Statement Connection::prepare(std::string_view sql) { return Statement(*this, sql); }

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db); }

bool Connection::in_autocommit() const { return sqlite3_get_autocommit(m_db) != 0; }

// ---- Statement ----

Statement::Statement(Connection& connection, std::string_view sql) : m_db(connection.raw()) {
    const int result =
        sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
    if (result != SQLITE_OK) {
        fail();
    }
    // An empty text prepares to no statement at all; that is a bug of ours.
    assert(m_stmt != nullptr);
}

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

void Statement::fail() const { throw to_storage_error(sqlite3_errmsg(m_db)); }

void Statement::wrong_type(int column) const {
    const char* name = sqlite3_column_name(m_stmt, column);
    throw to_storage_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                       storage_class_name(sqlite3_column_type(m_stmt, column)),
                                       column, name != nullptr ? name : ""));
}

void Statement::check_bind(int result) const {
    if (result != SQLITE_OK) {
        fail();
    }
}

Statement& Statement::bind_text(int index, std::string_view value) {
    check_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}

Statement& Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
    check_bind(sqlite3_bind_null(m_stmt, index));
    return *this;
}

bool Statement::step() {
    const int result = sqlite3_step(m_stmt);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    fail();
}

void Statement::execute() {
    while (step()) {
    }
}

std::string Statement::text(int column) const {
    if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT) {
        wrong_type(column);
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    if (bytes == nullptr) {
        // Only an allocation failure gets here for a TEXT value.
        fail();
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::opt_text(int column) const {
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return text(column);
}

std::int64_t Statement::integer(int column) const {
    if (sqlite3_column_type(m_stmt, column) != SQLITE_INTEGER) {
        wrong_type(column);
    }
    return sqlite3_column_int64(m_stmt, column);
}

bool Statement::flag(int column) const { return integer(column) != 0; }

// ---- Transaction ----

Transaction::Transaction(Connection& connection) : m_connection(connection) {
    // Every transaction here writes. Taking the write lock first means one
    // that would read and then write waits in the busy handler for a write
    // on another connection to end; a deferred one would fail at once when
    // it came to write ("database is locked"), as SQLite cannot wait there.
    m_connection.execute_batch("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // Some failures (a full disk, an I/O error) make SQLite roll back by
    // itself; a second ROLLBACK would only report that nothing is open.
    if (m_done || m_connection.in_autocommit()) {
        return;
    }
    char* message = nullptr;
    if (sqlite3_exec(m_connection.raw(), "ROLLBACK", nullptr, nullptr, &message) != SQLITE_OK) {
        core::log::warn(
            kLogTarget, "rollback failed",
            {{"error", message != nullptr ? message : sqlite3_errmsg(m_connection.raw())}});
    }
    sqlite3_free(message);
}

void Transaction::commit() {
    assert(!m_done && "a transaction is committed once");
    m_connection.execute_batch("COMMIT");
    m_done = true;
}

}  // namespace sorvanel::storage
