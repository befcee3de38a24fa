// A writer process killed without warning must leave a database that opens
// and holds every message whose append had returned. The child reports each
// finished append through a pipe; the parent kills it part-way with SIGKILL
// and then checks the file against those reports.

#include "scratch_database.hpp"

#include "sorvanel/storage/conversations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
using storage::testing::ScratchFolder;

namespace {

constexpr int kMessages = 1000;
constexpr int kKillAfter = 150;

[[noreturn]] void write_messages(const std::filesystem::path& file,
                                 const std::string& conversation_id, int report) {
    try {
        auto db = storage::open(file);
        for (int i = 1; i <= kMessages; ++i) {
            storage::append_message(*db, conversation_id, core::Role::User,
                                    fmt::format("message {}", i));
            if (write(report, &i, sizeof i) != sizeof i) {
                _exit(3);
            }
        }
    } catch (const std::exception&) {
        _exit(2);
    }
    _exit(0);
}

bool read_report(int fd, int& value) {
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof value)) {
        const ssize_t n = read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
        if (n <= 0) {
            return false;
        }
        got += n;
    }
    return true;
}

}  // namespace

TEST(StorageCrash, KilledWriterLeavesEveryFinishedMessage) {
    ScratchFolder folder;
    const auto file = folder / "sorvanel.db";
    const std::string conversation_id =
        storage::create_conversation(*storage::open(file), "Crash").id;

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        write_messages(file, conversation_id, pipe_fds[1]);
    }
    close(pipe_fds[1]);

    int reported = 0;
    int value = 0;
    while (reported < kKillAfter && read_report(pipe_fds[0], value)) {
        reported = value;
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // Reports already in the pipe describe appends that finished before the kill.
    while (read_report(pipe_fds[0], value)) {
        reported = value;
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended before it was killed";
    ASSERT_GE(reported, kKillAfter);
    ASSERT_LT(reported, kMessages);

    auto db = storage::open(file);
    EXPECT_EQ(storage::testing::query_text(*db, "PRAGMA integrity_check"), "ok");
    const auto messages = storage::list_messages(*db, conversation_id);
    // The append in flight at the kill may or may not have committed.
    ASSERT_GE(messages.size(), static_cast<std::size_t>(reported));
    ASSERT_LE(messages.size(), static_cast<std::size_t>(reported) + 1);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].content, fmt::format("message {}", i + 1));
    }
    EXPECT_EQ(storage::testing::query_integer(*db, "SELECT MAX(seq) FROM messages"),
              static_cast<std::int64_t>(messages.size()));
    // The file takes new messages after the crash.
    storage::append_message(*db, conversation_id, core::Role::User, "after the crash");
}
