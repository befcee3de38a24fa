#include "sorvanel/storage/database.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/core/units.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <utility>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

std::string free_space_text(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return "an unknown amount of space";
    }
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
    if (bytes < core::kMiB) {
        return fmt::format("{} KB", bytes / core::kKiB);
    }
    return fmt::format("{} MB", core::whole_mb(bytes));
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Turns what SQLite reported on `db` into the error the user sees.
core::CoreError classify(sqlite3* db, DatabaseHealth& health, std::string_view text) {
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    const int primary = code & 0xff;
    const int system_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
    switch (primary) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            health.mark_damaged(text);
            return *health.damaged();
        case SQLITE_FULL:
            return disk_full_error(health.path(), text);
        case SQLITE_IOERR:
            if (system_errno == ENOSPC || system_errno == EDQUOT) {
                return disk_full_error(health.path(), text);
            }
            break;
        case SQLITE_READONLY:
            // A write refused because this run stopped writing names the reason.
            if (auto refusal = health.write_refusal()) {
                return *refusal;
            }
            // Otherwise SQLite could only open the file for reading.
            return core::CoreError::storage(
                fmt::format("cannot write the database file {}: {} ({})", health.path().string(),
                            open_failure_cause(health.path(), system_errno), text));
        case SQLITE_CANTOPEN:
            return core::CoreError::storage(
                fmt::format("cannot open the database file {}: {} ({})", health.path().string(),
                            open_failure_cause(health.path(), system_errno), text));
        default:
            break;
    }
    return to_storage_error(text);
}

// A path inside a "file:" URI: every byte outside the unreserved set and
// "/" is percent-encoded, so "?", "#" and "%" in folder names stay literal.
std::string uri_path(const std::filesystem::path& path) {
    std::string out;
    for (const unsigned char c : path.native()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

core::CoreError to_storage_error(std::string_view database_text) {
    return core::CoreError::storage(std::string(database_text));
}

// SQLite reports only "unable to open database file"; the user needs to know
// what to change. Root passes most permission checks, so the checks ask
// access(2), which answers as this process is treated.
std::string open_failure_cause(const std::filesystem::path& file, int system_errno) {
    const std::string& text = file.native();
    if (text.size() >= PATH_MAX || system_errno == ENAMETOOLONG) {
        return fmt::format("the path is too long ({} bytes; the system allows at most {})",
                           text.size(), PATH_MAX - 1);
    }
    // SQLite refuses a path longer than its file layer takes (512 bytes
    // with the usual build) before it asks the system, so the errno it
    // leaves is some earlier call's and says nothing about this file.
    if (const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        vfs != nullptr && text.size() >= static_cast<std::size_t>(vfs->mxPathname)) {
        return fmt::format(
            "the path is too long for the database ({} bytes; it takes paths of at most {}). "
            "Choose a data folder with a shorter path",
            text.size(), vfs->mxPathname - 1);
    }
    // A read-only connection that finds no -shm file reports ENOENT, though
    // the cause is the folder that cannot take one.
    const bool refused = system_errno == 0 || system_errno == EACCES || system_errno == EPERM ||
                         system_errno == EROFS || system_errno == ENOENT;
    if (refused) {
        struct stat status {};
        if (::stat(file.c_str(), &status) == 0 && ::access(file.c_str(), R_OK | W_OK) != 0) {
            return fmt::format(
                "its permissions (mode {:04o}) do not let this user read and write it: {}",
                status.st_mode & 07777, core::io_error_text(errno));
        }
        // In write-ahead-log mode the folder must take the -wal and -shm
        // files even when the database file itself is writable.
        const std::filesystem::path folder = folder_of(file);
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            return fmt::format("its folder {} is not writable: {}", folder.string(),
                               core::io_error_text(errno));
        }
    }
    if (system_errno != 0) {
        return core::io_error_text(system_errno);
    }
    return "the operating system refused it";
}

core::CoreError damaged_database_error(const std::filesystem::path& file,
                                       std::string_view database_text) {
    return core::CoreError::storage(fmt::format(
        "the database {0} is damaged ({1}); nothing more is written to it until Sorvanel "
        "restarts. To recover, quit Sorvanel, keep a copy of the file beside it and move the "
        "file aside together with its write-ahead files {0}-wal and {0}-shm when they are there "
        "(for example to {0}.damaged, {0}.damaged-wal and {0}.damaged-shm), since a log left "
        "behind would be replayed into the new database: the next start begins afresh with an "
        "empty database and the old files stay for recovery",
        file.string(), database_text));
}

core::CoreError disk_full_error(const std::filesystem::path& file, std::string_view database_text) {
    const std::filesystem::path folder = folder_of(file);
    return core::CoreError::storage(
        fmt::format("no space left on device: the folder {} that holds the database has {} free "
                    "({})",
                    folder.string(), free_space_text(folder), database_text));
}

// ---- DatabaseHealth ----

void DatabaseHealth::mark_damaged(std::string_view database_text) {
    {
        std::lock_guard guard(m_mutex);
        if (m_damaged) {
            return;
        }
        m_damaged = damaged_database_error(m_path, database_text);
    }
    core::log::error(kLogTarget, "the database is damaged; no more writes in this run",
                     {{"file", m_path.string()}, {"error", std::string(database_text)}});
}

std::optional<core::CoreError> DatabaseHealth::damaged() const {
    std::lock_guard guard(m_mutex);
    return m_damaged;
}

void DatabaseHealth::mark_read_only(core::CoreError reason) {
    std::lock_guard guard(m_mutex);
    m_read_only = std::move(reason);
}

std::optional<core::CoreError> DatabaseHealth::read_only() const {
    std::lock_guard guard(m_mutex);
    return m_read_only;
}

std::optional<core::CoreError> DatabaseHealth::write_refusal() const {
    std::lock_guard guard(m_mutex);
    return m_damaged ? m_damaged : m_read_only;
}

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& path, int busy_timeout_ms,
                            std::shared_ptr<DatabaseHealth> health, OpenMode mode) {
    assert(health != nullptr && "every connection reports to its file's health");
    sqlite3* db = nullptr;
    // No connection mutex: the Storage handle's own mutex already makes sure
    // only one thread uses the connection at a time.
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string name = path.native();
    if (mode == OpenMode::ImmutableReadOnly) {
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        name = "file:" + uri_path(path) + "?immutable=1";
    } else {
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    }
    const int result = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (result != SQLITE_OK) {
        if (db != nullptr) sqlite3_extended_result_codes(db, 1);
        const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        const core::CoreError error = classify(db, *health, text);
        sqlite3_close_v2(db);
        throw error;
    }
    Connection connection(db, std::move(health));
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) {
        throw connection.last_error();
    }
    return connection;
}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_health(std::move(other.m_health)),
      m_query_only(other.m_query_only) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
        m_health = std::move(other.m_health);
        m_query_only = other.m_query_only;
    }
    return *this;
}

core::CoreError Connection::last_error(std::string_view fallback_text) const {
    const std::string text =
        fallback_text.empty() ? sqlite3_errmsg(m_db) : std::string(fallback_text);
    return classify(m_db, *m_health, text);
}

void Connection::enforce_refusal() {
    if (m_query_only || !m_health->write_refusal()) {
        return;
    }
    // query_only makes SQLite refuse every write on this connection with
    // SQLITE_READONLY, which `classify` turns into the refusal's own text.
    if (sqlite3_exec(m_db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw last_error();
    }
    m_query_only = true;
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
        throw last_error(text);
    }
}

Statement Connection::prepare(std::string_view sql) { return Statement(*this, sql); }

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db); }

bool Connection::in_autocommit() const { return sqlite3_get_autocommit(m_db) != 0; }

// ---- Statement ----

Statement::Statement(Connection& connection, std::string_view sql)
    : m_connection(&connection), m_db(connection.raw()) {
    const int result =
        sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
    if (result != SQLITE_OK) {
        fail();
    }
    // An empty text prepares to no statement at all; that is a bug of ours.
    assert(m_stmt != nullptr);
}

Statement::Statement(Statement&& other) noexcept
    : m_connection(other.m_connection),
      m_db(other.m_db),
      m_stmt(std::exchange(other.m_stmt, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

void Statement::fail() const { throw m_connection->last_error(); }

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

bool Statement::is_null(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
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
