/*
 * Tests the layer directly over SQLite: connections, transactions and prepared statements, on a
 * scratch file with one small table. Many checks compare the exact error text, so they also show
 * that SQLite's own wording reaches the caller.
 */
#include "sorvanel/storage/database.hpp"

#include "scratch_database.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
using storage::testing::ScratchFolder;

namespace {

class DatabaseLayer : public testing::Test {
protected:
    // The body runs after the members are initialized, so the connection below is already open.
    DatabaseLayer() { m_connection.execute_batch("CREATE TABLE t (x TEXT, n INTEGER);"); }

    std::int64_t rows() {
        storage::Statement count(m_connection, "SELECT COUNT(*) FROM t");
        // A row has to be fetched before its columns can be read.
        EXPECT_TRUE(count.step());
        return count.integer(0);
    }

    // Checks the kind of error itself, so the tests only have to compare the returned text.
    template <class F>
    std::string storage_error_of(F&& operation) {
        try {
            operation();
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
            return error.message();
        }
        ADD_FAILURE() << "no error";
        return "";
    }

    // Declared first because the connection's initializer builds its path from it.
    ScratchFolder m_folder;
    storage::Connection m_connection = storage::Connection::open(
        m_folder / "t.db", 5000, std::make_shared<storage::DatabaseHealth>(m_folder / "t.db"));
};

}  // namespace

TEST_F(DatabaseLayer, TransactionDroppedByAnExceptionIsRolledBack) {
    EXPECT_THROW(
        {
            storage::Transaction transaction(m_connection);
            m_connection.execute_batch("INSERT INTO t VALUES ('a', 1);");
            throw std::runtime_error("holder failed");
        },
        std::runtime_error);
    EXPECT_EQ(rows(), 0);
    // Shows that the rollback really ended the transaction; otherwise the next one could not
    // begin.
    EXPECT_TRUE(m_connection.in_autocommit());

    storage::Transaction transaction(m_connection);
    m_connection.execute_batch("INSERT INTO t VALUES ('b', 2);");
    transaction.commit();
    EXPECT_EQ(rows(), 1);
}

TEST_F(DatabaseLayer, TransactionInsideATransactionIsRefused) {
    storage::Transaction outer(m_connection);
    m_connection.execute_batch("INSERT INTO t VALUES ('a', 1);");
    // The inner constructor throws, so no inner object exists and no destructor runs for it. The
    // outer transaction stays open and its row is still committed.
    EXPECT_EQ(storage_error_of([&] { storage::Transaction inner(m_connection); }),
              "cannot start a transaction within a transaction");
    outer.commit();
    EXPECT_EQ(rows(), 1);
}

TEST_F(DatabaseLayer, MisusedStatementsAreStorageErrors) {
    EXPECT_EQ(storage_error_of([&] { storage::Statement(m_connection, "SELEC 1"); }),
              "near \"SELEC\": syntax error");
    // The statement has a single parameter, numbered 1, so index 2 does not exist.
    EXPECT_EQ(
        storage_error_of([&] { storage::Statement(m_connection, "SELECT ?1").bind_int(2, 5); }),
        "column index out of range");

    // An INTEGER column converts only text that looks like a number, so 'many' stays text and can
    // serve for the type error below.
    m_connection.execute_batch("INSERT INTO t VALUES (NULL, 'many');");
    storage::Statement select(m_connection, "SELECT x, n FROM t");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.opt_text(0), std::nullopt);
    EXPECT_EQ(storage_error_of([&] { select.text(0); }),
              "Invalid column type Null at index: 0, name: x");
    EXPECT_EQ(storage_error_of([&] { select.integer(1); }),
              "Invalid column type Text at index: 1, name: n");
}

TEST(DatabaseConnection, PathThatCannotBeOpenedNamesTheFileAndKeepsSqlitesText) {
    ScratchFolder folder;
    try {
        // A folder, not a file.
        storage::Connection::open(folder.path(), 5000,
                                  std::make_shared<storage::DatabaseHealth>(folder.path()));
        FAIL() << "opened a folder";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
        // The message has to carry both parts: which file was meant, and SQLite's own reason.
        EXPECT_NE(error.message().find("cannot open the database file " + folder.path().string()),
                  std::string::npos)
            << error.message();
        EXPECT_NE(error.message().find("(unable to open database file)"), std::string::npos)
            << error.message();
    }
}
