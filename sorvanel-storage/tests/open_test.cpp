/*
 * Opens databases in many starting states, such as missing, current, old, newer, half migrated or
 * not a database at all, and checks what open does with each. Files in an unusual state are
 * prepared through a raw connection or plain file writes, then opened through Storage. Results are
 * read from the open connection, from the file itself or from the captured log, which shows the
 * migrations that ran. A capture has to exist before the open it is to record.
 */
#include "scratch_database.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/storage/storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
namespace slog = sorvanel::core::log;
using storage::testing::query_integer;
using storage::testing::query_text;
using storage::testing::run_sql;
using storage::testing::ScratchFolder;

namespace {

// Versions are returned in the order they were logged, so comparing with a list also checks the
// order of the migrations. The result is empty when none ran.
std::vector<std::string> migrated_versions(const slog::Capture& capture) {
    std::vector<std::string> versions;
    for (const auto& event : capture.find("applied database migration")) {
        EXPECT_EQ(event.level, slog::Level::Info);
        EXPECT_EQ(event.target, "sorvanel_storage::migrations");
        for (const auto& field : event.fields) {
            if (field.name == "version") {
                versions.push_back(field.value);
            }
        }
    }
    return versions;
}

// A file as the first release left it: migration 1 only, with one row.
void write_version_one_file(const std::filesystem::path& file) {
    // The array counts from 0, so entry 0 is migration 1. The script bypasses the migration code,
    // so it sets user_version itself; that number tells open to begin with migration 2.
    run_sql(file, std::string(storage::MIGRATIONS[0]) +
                      "INSERT INTO conversations VALUES ('c1', 'Old chat', NULL, 10, 20);"
                      "INSERT INTO settings VALUES ('app_settings', '{\"theme\":\"dark\"}');"
                      "PRAGMA user_version = 1;");
}

// Reads the version through a raw read-only connection, because storage::open would refuse some of
// these files and migrate others.
std::int64_t file_user_version(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const std::int64_t version = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(raw);
    return version;
}

core::CoreError open_error(const std::filesystem::path& file) {
    try {
        storage::open(file);
    } catch (const core::CoreError& error) {
        return error;
    }
    // ADD_FAILURE records the failure without returning, which is what a function with a return
    // value needs. The error below it merely lets the caller carry on.
    ADD_FAILURE() << "opened " << file;
    return core::CoreError::storage("");
}

}  // namespace

TEST(DatabaseOpen, NewFileInNewFolderRunsEveryMigration) {
    ScratchFolder folder;
    const auto file = folder / "nested/deeper/sorvanel.db";
    slog::Capture capture;

    auto db = storage::open(file);

    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(db->path(), file);
    EXPECT_EQ(migrated_versions(capture), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(query_integer(*db, "PRAGMA user_version"), 4);
    // WAL mode is stored in the file, but foreign_keys, busy_timeout and synchronous belong to the
    // connection, so open has to set them each time.
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_integer(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_integer(*db, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(query_integer(*db, "PRAGMA synchronous"), 2);  // FULL
    // Five tables and two indexes make 7; a missing one would lower the count.
    EXPECT_EQ(
        query_integer(*db,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table', 'index') "
                      "AND name IN ('conversations', 'messages', 'settings', 'plugin_storage', "
                      "'agent_grants', 'idx_messages_conversation', 'idx_conversations_updated')"),
        7);
}

TEST(DatabaseOpen, ANewDatabaseAndItsFoldersArePrivateToTheUser) {
    // With this mask, default creation would give 0755 for folders and 0644 for files, so the
    // tighter modes below must come from open. The mask belongs to the whole process and is put
    // back at the end.
    const mode_t previous = ::umask(022);
    ScratchFolder folder;
    const auto file = folder / "nested/sorvanel.db";
    {
        auto db = storage::open(file);
        // The write makes sure the -wal and -shm files exist. They are checked while the database
        // is open, since SQLite normally deletes them when the last connection closes.
        storage::testing::execute(*db, "INSERT INTO settings VALUES ('k', 'v')");
        const auto mode = [](const std::filesystem::path& p) {
            struct stat info {};
            EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
            // The mask drops the file type bits and keeps the permissions along with the setuid,
            // setgid and sticky bits.
            return info.st_mode & 07777;
        };
        EXPECT_EQ(mode(folder / "nested"), 0700u);
        EXPECT_EQ(mode(file), 0600u);
        // SQLite gives its side files the database file's mode.
        EXPECT_EQ(mode(file.string() + "-wal"), 0600u);
        EXPECT_EQ(mode(file.string() + "-shm"), 0600u);
    }
    ::umask(previous);
}

TEST(DatabaseOpen, CurrentFileOpensWithoutMigrating) {
    ScratchFolder folder;
    storage::open(folder / "sorvanel.db");
    // Started after the first open, so the four migrations that built the file are not recorded.
    slog::Capture capture;

    auto db = storage::open(folder / "sorvanel.db");

    EXPECT_TRUE(migrated_versions(capture).empty());
    EXPECT_EQ(query_integer(*db, "PRAGMA user_version"), 4);
}

TEST(DatabaseOpen, VersionOneFileReceivesOnlyLaterMigrationsAndKeepsItsRows) {
    ScratchFolder folder;
    const auto file = folder / "sorvanel.db";
    write_version_one_file(file);
    slog::Capture capture;

    auto db = storage::open(file);

    EXPECT_EQ(migrated_versions(capture), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(query_integer(*db, "PRAGMA user_version"), 4);
    EXPECT_EQ(query_text(
                  *db, "SELECT title || '|' || created_at || '|' || updated_at FROM conversations"),
              "Old chat|10|20");
    EXPECT_EQ(query_text(*db, "SELECT value FROM settings WHERE key = 'app_settings'"),
              R"({"theme":"dark"})");
}

TEST(DatabaseOpen, NewerSchemaIsRefusedAndLeftAlone) {
    ScratchFolder folder;
    const auto file = folder / "sorvanel.db";
    // Version 5 is one above the newest this build knows, the smallest step that must be refused.
    run_sql(file, "PRAGMA journal_mode = WAL; CREATE TABLE future (x); PRAGMA user_version = 5;");

    const auto error = open_error(file);

    EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
    EXPECT_STREQ(error.what(),
                 "storage error: database schema v5 is newer than this build (v4); update Sorvanel "
                 "to open it");
    EXPECT_EQ(file_user_version(file), 5);
}

TEST(DatabaseOpen, NewerSchemaInRollbackJournalModeKeepsItsHeaderAndGetsNoSideFiles) {
    ScratchFolder folder;
    const auto file = folder / "sorvanel.db";
    run_sql(file, "CREATE TABLE future (x); PRAGMA user_version = 5;");
    // The SQLite header is the first 100 bytes of the file, so this covers the journal mode and
    // the schema version alike.
    const auto header = [&] {
        std::ifstream in(file, std::ios::binary);
        std::string bytes(100, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    };
    const std::string before = header();
    // Bytes 18 and 19 are the write and read format versions: 1 for a
    // rollback journal, 2 for WAL.
    ASSERT_EQ(before.substr(18, 2), std::string("\x01\x01"));

    // Switching to WAL would rewrite bytes 18 and 19 to 2, so open has to check the version before
    // it sets the journal mode.
    EXPECT_EQ(open_error(file).kind(), core::ErrorKind::Storage);

    EXPECT_EQ(header(), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "sorvanel.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(folder / "sorvanel.db-shm"));
}

TEST(DatabaseOpen, FileThatIsNotADatabaseIsRefusedAsDamagedAndLeftAlone) {
    ScratchFolder folder;
    const auto file = folder / "sorvanel.db";
    const std::string text(4096, 'x');
    std::ofstream(file) << text;

    const auto error = open_error(file);

    EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
    EXPECT_NE(error.message().find("the database " + file.string() +
                                   " is damaged (file is not a database)"),
              std::string::npos)
        << error.message();
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST(DatabaseOpen, FolderThatCannotBeMadeGivesAnIoError) {
    ScratchFolder folder;
    // A plain file stands where the parent folder should be, so making the folder fails before a
    // database is involved. That is why the kind is Io and not Storage.
    std::ofstream(folder / "occupied") << "a file where a folder should be";

    const auto error = open_error(folder / "occupied/sorvanel.db");

    EXPECT_EQ(error.kind(), core::ErrorKind::Io);
    EXPECT_NE(error.message().find("os error"), std::string::npos) << error.message();
}

TEST(DatabaseOpen, FailedMigrationIsRolledBackAndEarlierOnesStay) {
    ScratchFolder folder;
    const auto file = folder / "sorvanel.db";
    // Version lowered by hand below tables that already exist; migration 3
    // then meets its own table and fails.
    run_sql(file, std::string(storage::MIGRATIONS[0]) + "PRAGMA user_version = 1;" +
                      "CREATE TABLE agent_grants (id TEXT PRIMARY KEY);");

    const auto error = open_error(file);

    EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
    // This is SQLite's own text. The "storage error: " prefix seen in the newer-schema test
    // belongs to what(), not to message().
    EXPECT_EQ(error.message(), "table agent_grants already exists");
    // Migration 2 was committed before migration 3 failed.
    EXPECT_EQ(file_user_version(file), 2);
}

TEST(DatabaseOpen, SchemaRulesHoldOnEveryConnection) {
    ScratchFolder folder;
    storage::open(folder / "sorvanel.db");
    // The second open finds a finished file and migrates nothing, so the rules below must come
    // from the stored schema and the connection's own settings.
    auto db = storage::open(folder / "sorvanel.db");
    storage::testing::execute(
        *db,
        "INSERT INTO conversations VALUES ('c1', 't', NULL, 1, 1);"
        "INSERT INTO messages VALUES ('m1', 'c1', 1, 'user', 'hi', NULL, 1);"
        "INSERT INTO agent_grants (id, path, label, created_at) VALUES ('g', '/p', 'p', 1);");

    // The insert left out enabled, so the 1 is the column's default.
    EXPECT_EQ(query_integer(*db, "SELECT enabled FROM agent_grants"), 1);
    try {
        // The id m2 is new, so the primary key is satisfied; it is the repeated pair of
        // conversation c1 and number 1 that breaks the rule.
        storage::testing::execute(
            *db, "INSERT INTO messages VALUES ('m2', 'c1', 1, 'user', 'again', NULL, 1);");
        FAIL() << "a repeated sequence number was stored";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.message(),
                  "UNIQUE constraint failed: messages.conversation_id, messages.seq");
    }
    // Deleting the conversation takes its message along. SQLite normally leaves foreign keys off
    // for a new connection, so without that setting the message would stay behind.
    storage::testing::execute(*db, "DELETE FROM conversations WHERE id = 'c1';");
    EXPECT_EQ(query_integer(*db, "SELECT COUNT(*) FROM messages"), 0);
}

TEST(DatabaseOpen, DatabaseFilesAreNotInheritedByChildProcesses) {
    ScratchFolder folder;
    auto db = storage::open(folder / "sorvanel.db");
    query_integer(*db, "SELECT COUNT(*) FROM messages");  // the WAL files are open from here on

    int database_descriptors = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Each entry is a link from a descriptor to its file. A descriptor may be gone by the time
        // its link is read, and others point elsewhere; both kinds are skipped.
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target.parent_path() != folder.path()) {
            continue;
        }
        ++database_descriptors;
        const int fd = std::stoi(entry.path().filename().string());
        // With this flag the kernel closes the descriptor on exec, so a program started from here
        // cannot hold the database open.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
    // Without a match the loop would check nothing and still pass. The exact number is left open,
    // as it depends on how SQLite keeps its files.
    EXPECT_GE(database_descriptors, 1);
}
