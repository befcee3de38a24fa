#pragma once

// The shared scratch folder for database files, plus small helpers to look at or tamper with a file
// the way another program would.

#include "sorvanel/storage/storage.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sorvanel::storage::testing {

using ScratchFolder = test_support::ScratchFolder;

// Runs SQL on the file through a connection of its own, outside Storage.
inline void run_sql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(result, SQLITE_OK) << text;
}

// The first column of the first row of `sql`, on the storage's connection.
inline std::int64_t query_integer(Storage& storage, const std::string& sql) {
    auto db = lock(storage);
    Statement statement(db.connection(), sql);
    EXPECT_TRUE(statement.step()) << sql;
    return statement.integer(0);
}

inline std::string query_text(Storage& storage, const std::string& sql) {
    auto db = lock(storage);
    Statement statement(db.connection(), sql);
    EXPECT_TRUE(statement.step()) << sql;
    return statement.text(0);
}

inline void execute(Storage& storage, const std::string& sql) {
    auto db = lock(storage);
    db->execute_batch(sql);
}

}  // namespace sorvanel::storage::testing
