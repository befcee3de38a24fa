/*
 * Checks how folder grants are stored, switched, removed and listed, against a real database in a
 * scratch folder. Grants go in through the upsert, which matches existing rows by path, and come
 * back through the listing, which adds whether the folder exists at that moment. Raw SQL turns
 * grants off where a test needs a state prepared without the storage calls.
 */
#include "sorvanel/storage/grants.hpp"

#include "scratch_database.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
using storage::testing::execute;
using storage::testing::ScratchFolder;

namespace {

// The test framework builds a new object for each test, so every test starts with an empty
// database of its own.
class GrantRows : public testing::Test {
protected:
    core::FolderGrant grant(const std::string& id, const std::filesystem::path& path,
                            const std::string& label, std::int64_t created_at) {
        core::FolderGrant g;
        g.id = id;
        g.path = path.string();
        g.label = label;
        g.created_at = created_at;
        g.enabled = false;  // ignored by the upsert
        return g;
    }

    // The folder must be declared before the database: members are initialised in this order, and
    // destroyed in reverse, so the Storage is released first.
    ScratchFolder m_folder;
    std::shared_ptr<storage::Storage> m_db = storage::open(m_folder / "sorvanel.db");
};

}  // namespace

TEST_F(GrantRows, EmptyTableListsNothing) {
    EXPECT_TRUE(storage::list_agent_grants(*m_db).empty());
}

TEST_F(GrantRows, NewGrantIsStoredEnabledWithTheCallersFields) {
    std::filesystem::create_directory(m_folder / "docs");
    storage::upsert_agent_grant(*m_db, grant("g-1", m_folder / "docs", "docs", 100));

    const auto grants = storage::list_agent_grants(*m_db);

    ASSERT_EQ(grants.size(), 1u);
    // The helper passed enabled as false, yet the row lists as true. The last true is the
    // availability, which holds because the folder was created above.
    EXPECT_EQ(grants[0],
              (core::FolderGrant{"g-1", (m_folder / "docs").string(), "docs", true, 100, true}));
    EXPECT_EQ(core::json::dump_compact(core::to_json(grants[0])),
              R"({"id":"g-1","path":")" + (m_folder / "docs").string() +
                  R"(","label":"docs","enabled":true,"createdAt":100,"available":true})");
}

TEST_F(GrantRows, RegrantKeepsIdAndTimeButEnablesAndRelabels) {
    std::filesystem::create_directory(m_folder / "docs");
    storage::upsert_agent_grant(*m_db, grant("g-1", m_folder / "docs", "docs", 100));
    execute(*m_db, "UPDATE agent_grants SET enabled = 0 WHERE id = 'g-1'");

    // The path is the same but the id and time differ. The existing row is updated, so g-2 and 200
    // are dropped while the new label is taken.
    storage::upsert_agent_grant(*m_db, grant("g-2", m_folder / "docs", "Documents", 200));

    const auto grants = storage::list_agent_grants(*m_db);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].id, "g-1");
    EXPECT_EQ(grants[0].created_at, 100);
    EXPECT_EQ(grants[0].label, "Documents");
    EXPECT_TRUE(grants[0].enabled);
}

TEST_F(GrantRows, AvailabilityIsCheckedAtEveryListing) {
    const auto folder = m_folder / "photos";
    std::filesystem::create_directory(folder);
    std::ofstream(m_folder / "file.txt") << "not a folder";
    storage::upsert_agent_grant(*m_db, grant("g-old", folder, "photos", 100));
    storage::upsert_agent_grant(*m_db, grant("g-file", m_folder / "file.txt", "file.txt", 200));
    // Turned off so that the two flags can be told apart: when the folder returns, available
    // becomes true again and enabled stays false.
    execute(*m_db, "UPDATE agent_grants SET enabled = 0 WHERE id = 'g-old'");

    std::filesystem::remove(folder);
    auto grants = storage::list_agent_grants(*m_db);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].id, "g-old");  // oldest first
    EXPECT_FALSE(grants[0].available);
    EXPECT_FALSE(grants[0].enabled);
    EXPECT_FALSE(grants[1].available);  // a file is not a folder

    std::filesystem::create_directory(folder);
    grants = storage::list_agent_grants(*m_db);
    EXPECT_TRUE(grants[0].available);
    EXPECT_FALSE(grants[0].enabled);
}

TEST_F(GrantRows, RemovingTwiceSucceedsBothTimes) {
    storage::upsert_agent_grant(*m_db, grant("g-1", "/nowhere", "nowhere", 100));
    storage::delete_agent_grant(*m_db, "g-1");
    // The second call matches no row, which counts as success, so callers need not check first.
    storage::delete_agent_grant(*m_db, "g-1");
    EXPECT_TRUE(storage::list_agent_grants(*m_db).empty());
}

TEST_F(GrantRows, EnablingCountsTheRowsItChanged) {
    storage::upsert_agent_grant(*m_db, grant("g-1", "/nowhere", "nowhere", 100));
    EXPECT_EQ(storage::set_agent_grant_enabled(*m_db, "g-1", false), 1);
    EXPECT_FALSE(storage::list_agent_grants(*m_db)[0].enabled);
    EXPECT_EQ(storage::set_agent_grant_enabled(*m_db, "g-1", true), 1);
    EXPECT_TRUE(storage::list_agent_grants(*m_db)[0].enabled);
    // An unknown id gives 0 instead of an error, so the count is how a caller learns that nothing
    // matched.
    EXPECT_EQ(storage::set_agent_grant_enabled(*m_db, "unknown", true), 0);
}
