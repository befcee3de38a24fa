// The database on a disk that is full, read-only or damaged.

#include "scratch_database.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/search.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/test_support/small_disk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
namespace slog = sorvanel::core::log;
namespace fs = std::filesystem;
using sorvanel::test_support::fill_disk;
using sorvanel::test_support::in_child;
using sorvanel::test_support::kSmallDiskSkip;
using sorvanel::test_support::mount_small_disk;
using storage::testing::ScratchFolder;

namespace {

// Returns an empty string on success and a sentence on failure, so results can be joined with +=
// and an empty report means that nothing was wrong.
std::string contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos ? "" : fmt::format("'{}' lacks '{}'. ", text, part);
}

// The error `action` throws, or nullopt when it did not throw one.
std::optional<core::CoreError> error_of(const std::function<void()>& action) {
    // The error is copied out of the handler, so callers can inspect it afterwards. Exceptions of
    // other types pass through to the caller.
    try {
        action();
    } catch (const core::CoreError& error) {
        return error;
    }
    return std::nullopt;
}

std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(StorageFaults, FullDiskStillOpensForReadingAndWritesSayDiskFull) {
    ScratchFolder folder;
    sorvanel::test_support::check_small_disk_report(in_child([&]() -> std::string {
        // A non-empty answer means the small disk could not be set up. It is handed back as the
        // report before the database is touched.
        if (auto skip = mount_small_disk(folder.path(), "1m"); !skip.empty()) return skip;
        const fs::path file = folder / "data" / "sorvanel.db";
        std::string id;
        {
            // The block releases this Storage before the disk fills, so the open further down
            // starts afresh on a full disk instead of sharing a connection made while there was
            // room.
            auto db = storage::open(file);
            id = storage::create_conversation(*db, "Before the disk filled").id;
            storage::append_message(*db, id, core::Role::User, "a message kept safe");
        }
        // The filler lies beside the data folder on the same mount, so it uses up the space that
        // the database would need to grow.
        fill_disk(folder / "filler");

        std::string report;
        // Declared outside the lambda so that the connection outlives error_of and serves the
        // reads and the write below.
        std::shared_ptr<storage::Storage> db;
        if (auto error = error_of([&] { db = storage::open(file); })) {
            return "reading open failed: " + error->display();
        }
        if (storage::get_conversation(*db, id).title != "Before the disk filled")
            report += "the conversation did not read back. ";
        if (storage::search_conversations(*db, "kept safe", std::nullopt).size() != 1)
            report += "search found nothing. ";

        // Reads come first, then the write that has to fail. Without an error there is nothing to
        // dereference, so the body returns at once with what the report holds so far.
        const auto write = error_of([&] { storage::create_conversation(*db, "After"); });
        if (!write) return report + "a write on a full disk succeeded";
        if (core::error_code(*write) != "disk_full") report += "code " + write->display() + ". ";
        // The message has to name the folder that ran out of space, here data, and say how much is
        // free. The file name is not checked.
        report += contains(write->message(), (folder / "data").string());
        report += contains(write->message(), " free ");

        // A file that still needs its tables cannot be read instead; it
        // still says why.
        const auto fresh = error_of([&] { storage::open(folder / "data" / "fresh.db"); });
        if (!fresh) return report + "a new database opened on a full disk";
        if (core::error_code(*fresh) != "disk_full") report += "new file: " + fresh->display();
        return report;
    }));
}

TEST(StorageFaults, OpenFailuresNameTheFileAndTheCause) {
    ScratchFolder folder;

    // A path longer than the system allows.
    fs::path deep = folder.path();
    while (deep.native().size() < PATH_MAX) deep /= std::string(200, 'd');
    // Each turn of the loop adds 201 bytes, a slash and 200 letters, until the path reaches
    // PATH_MAX. A 200-byte name is within the usual 255-byte limit for one component, so it is the
    // total length that gets refused.
    const auto too_long = error_of([&] { storage::open(deep / "sorvanel.db"); });
    ASSERT_TRUE(too_long);
    EXPECT_NE(too_long->message().find((deep / "sorvanel.db").string()), std::string::npos);
    EXPECT_NE(too_long->message().find("the path is too long"), std::string::npos)
        << too_long->message();

    // A path the system takes but the database does not: SQLite refuses
    // paths past its file layer's limit with a stale errno, which must not
    // be named as the cause.
    fs::path long_folder = folder.path();
    while (long_folder.native().size() < 2000) long_folder /= std::string(200, 'l');
    // The loop stops between 2000 and 2200 bytes when the scratch path is short, and the file name
    // adds 12 more. That is below Linux's PATH_MAX of 4096, so the folders can really be made.
    fs::create_directories(long_folder);
    const fs::path long_file = long_folder / "sorvanel.db";
    // A null name asks SQLite for its default file layer. The limit depends on how SQLite was
    // built, so it is read at run time and decides whether the path must be refused or must open.
    const auto database_limit = static_cast<std::size_t>(sqlite3_vfs_find(nullptr)->mxPathname);
    if (long_file.native().size() >= database_limit) {
        errno = EACCES;  // what an earlier call might have left
        const auto refused = error_of([&] { storage::open(long_file); });
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->message().find(long_file.string()), std::string::npos);
        EXPECT_NE(refused->message().find("the path is too long for the database (" +
                                          std::to_string(long_file.native().size()) + " bytes"),
                  std::string::npos)
            << refused->message();
        // EACCES reads as "Permission denied", so finding that text would mean the errno planted
        // above was reported as the cause.
        EXPECT_EQ(refused->message().find("Permission denied"), std::string::npos)
            << refused->message();
    } else {
        EXPECT_NO_THROW(storage::open(long_file));
    }

    // A folder on a read-only mount, holding a database made before: it
    // reads, and a write names the file and the cause. A new file there
    // cannot be made, and says so.
    sorvanel::test_support::check_small_disk_report(in_child([&]() -> std::string {
        if (auto skip = mount_small_disk(folder.path(), "1m"); !skip.empty()) return skip;
        const fs::path file = folder / "sorvanel.db";
        // The temporary Storage is released at the end of this statement. Linux refuses to remount
        // a file system read-only while a file on it is open for writing, so keeping the Storage
        // would make the next step fail.
        const std::string id = storage::create_conversation(*storage::open(file), "Kept").id;
        // MS_REMOUNT changes the flags of the existing mount and needs no source or type, hence
        // the null arguments. A failure here says nothing about storage, so it is returned with
        // the skip prefix.
        if (::mount(nullptr, folder.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::string(kSmallDiskSkip) + "cannot remount read-only";
        std::shared_ptr<storage::Storage> db;
        if (auto error = error_of([&] { db = storage::open(file); }))
            return "reading open failed: " + error->display();
        std::string report;
        if (storage::get_conversation(*db, id).title != "Kept") report += "did not read back. ";
        const auto write = error_of([&] { storage::create_conversation(*db, "x"); });
        if (!write) return report + "wrote on a read-only mount";
        report += contains(write->message(), file.string()) +
                  contains(write->message(), "Read-only file system");
        const auto fresh = error_of([&] { storage::open(folder / "fresh.db"); });
        if (!fresh) return report + "made a file on a read-only mount";
        return report + contains(fresh->message(), (folder / "fresh.db").string()) +
               contains(fresh->message(), "Read-only file system");
    }));

    // A file whose mode lets nobody in, opened by a user who is not root
    // (root passes every permission check).
    const fs::path open_folder = folder / "shared";
    fs::create_directories(open_folder);
    // Both folders are opened to everyone so that, of these three modes, the file's own is the one
    // that stops another user.
    fs::permissions(folder.path(), fs::perms::all);
    fs::permissions(open_folder, fs::perms::all);
    const fs::path locked = open_folder / "sorvanel.db";
    storage::open(locked);
    fs::permissions(locked, fs::perms::none);
    sorvanel::test_support::check_small_disk_report(in_child([&]() -> std::string {
        // The group is changed first, because a process that has given up root may no longer
        // change its group. A user who is not root skips both calls and keeps its ids.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return std::string(kSmallDiskSkip) + "cannot become another user";
        const auto error = error_of([&] { storage::open(locked); });
        if (!error) return "opened a file with mode 0000";
        return contains(error->message(), locked.string()) +
               contains(error->message(), "mode 0000");
    }));
}

namespace {

// A database with one conversation whose messages fill a few pages, closed,
// then the root page of the messages table overwritten with garbage.
std::string make_damaged_database(const fs::path& file) {
    std::string id;
    {
        // The block releases the Storage before the file is read through a raw connection and then
        // overwritten, so no open connection holds old pages or writes over the damage.
        auto db = storage::open(file);
        id = storage::create_conversation(*db, "Damaged below").id;
        for (int i = 0; i < 20; ++i)
            storage::append_message(*db, id, core::Role::User,
                                    fmt::format("hello number {} {}", i, std::string(300, 'z')));
    }
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    // Where the messages table starts depends on the schema, so its root page is looked up rather
    // than assumed. The page size comes back in the same row.
    sqlite3_prepare_v2(raw,
                       "SELECT rootpage, (SELECT page_size FROM pragma_page_size()) "
                       "FROM sqlite_master WHERE name = 'messages'",
                       -1, &query, nullptr);
    EXPECT_EQ(sqlite3_step(query), SQLITE_ROW);
    const std::int64_t page = sqlite3_column_int64(query, 0);
    const std::int64_t page_size = sqlite3_column_int64(query, 1);
    sqlite3_finalize(query);
    sqlite3_close(raw);

    // Opening for both reading and writing keeps the existing contents; opening for output alone
    // would truncate the file.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so with 4096-byte pages page 5 starts at byte 16384.
    out.seekp((page - 1) * page_size);
    // Exactly one page is replaced. Page 1, with the file header and the schema table, stays
    // intact, so the file still opens as a database.
    const std::string garbage(static_cast<std::size_t>(page_size), '\xa5');
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    return id;
}

}  // namespace

TEST(StorageFaults, DamageFoundAtStartStopsWritesAndIsSaidOnce) {
    ScratchFolder folder;
    const fs::path file = folder / "sorvanel.db";
    make_damaged_database(file);
    slog::Capture capture;

    auto db = storage::open(file);
    // Damage found by the check does not make open throw; it is reported through health, and
    // reading stays possible.
    ASSERT_TRUE(storage::health(*db).damaged());
    // Taken after the open, so changes made by opening do not count; the comparison at the end
    // covers just the two refused writes.
    const std::string before = file_bytes(file);

    // The next test creates a conversation in a file damaged the same way while the damage is
    // still unknown. The refusal here therefore comes from the recorded damage, not from running
    // into the bad page.
    const auto create = error_of([&] { storage::create_conversation(*db, "Written into damage"); });
    const auto save = error_of([&] { storage::save_settings(*db, core::AppSettings{}); });
    ASSERT_TRUE(create && save);
    for (const auto& error : {*create, *save}) {
        EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
        EXPECT_NE(error.message().find("the database " + file.string() + " is damaged"),
                  std::string::npos)
            << error.message();
        EXPECT_NE(error.message().find("the old files stay"), std::string::npos);
        // A write-ahead log left in place would be replayed into a fresh
        // database: the files that go with it are named.
        for (const char* companion : {"-wal and ", "-shm when"})
            EXPECT_NE(error.message().find(file.string() + companion), std::string::npos)
                << error.message();
    }
    EXPECT_EQ(file_bytes(file), before);
    // Two writes were refused, yet the log line appears once, because it marks the change of state
    // and not the single refusals.
    EXPECT_EQ(capture.find("the database is damaged; no more writes in this run").size(), 1u);
}

TEST(StorageFaults, DamageMetLaterStopsWritesFromThenOn) {
    ScratchFolder folder;
    const fs::path file = folder / "sorvanel.db";
    make_damaged_database(file);

    // No start-up check: the damage is met by the first read of the page.
    auto db = storage::open(file, std::chrono::milliseconds(0));
    ASSERT_FALSE(storage::health(*db).damaged());
    // This succeeds because creating a conversation does not run into the ruined page. The
    // snapshot is taken after it, so it holds the last write that was allowed.
    storage::create_conversation(*db, "Written before the damage was known");
    const std::string before = file_bytes(file);

    // Searching message text has to read the messages table, which meets the garbage in its root
    // page.
    const auto search = error_of([&] { storage::search_conversations(*db, "hello", 10); });
    ASSERT_TRUE(search);
    EXPECT_NE(search->message().find(file.string() + " is damaged"), std::string::npos)
        << search->message();
    const auto create = error_of([&] { storage::create_conversation(*db, "After"); });
    ASSERT_TRUE(create);
    // The damage is remembered by the Storage, and the write is refused with the very message the
    // search gave.
    EXPECT_EQ(create->message(), search->message());
    EXPECT_EQ(file_bytes(file), before);
}
