/*
 * Tests the conversation functions against a real SQLite file, opened afresh for each test. The
 * tests call the storage functions and then look at the tables with plain SQL, to see what the
 * functions do not return, such as message numbers and row counts. Triggers make a step fail in
 * the middle of an append, and times pushed into the past show whether a call touched the
 * conversation.
 */
#include "sorvanel/storage/conversations.hpp"

#include "scratch_database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace storage = sorvanel::storage;
namespace core = sorvanel::core;
using core::Role;
using storage::testing::execute;
using storage::testing::query_integer;
using storage::testing::ScratchFolder;

namespace {

class ConversationStore : public testing::Test {
protected:
    // Reads the number from the table itself, so the tests compare what was stored.
    std::int64_t seq_of(const core::Message& message) {
        return query_integer(*m_db,
                             fmt::format("SELECT seq FROM messages WHERE id = '{}'", message.id));
    }

    // Pushes the conversation's last change into the past so that a later
    // change is visible even within the same second.
    void age(const std::string& id) {
        // The tests rely on the value 5: above 5 means that the conversation was touched since,
        // and exactly 5 means that it was left alone.
        execute(*m_db, fmt::format("UPDATE conversations SET updated_at = 5 WHERE id = '{}'", id));
    }

    // Returns the error by value, so that a test can check both its kind and its text. If nothing
    // is thrown, the test is marked as failed, but the function still has to return something,
    // hence the empty storage error. Exceptions of other types pass through to the test framework.
    template <class F>
    core::CoreError error_of(F&& operation) {
        try {
            operation();
        } catch (const core::CoreError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return core::CoreError::storage("");
    }

    // Must stay above m_db: members are built in order, and the database path is made from this
    // folder. On teardown the order is reversed, so the test's hold on the database goes before
    // the folder object.
    ScratchFolder m_folder;
    std::shared_ptr<storage::Storage> m_db = storage::open(m_folder / "sorvanel.db");
};

}  // namespace

TEST_F(ConversationStore, CreatedConversationHasNoModelAndOneTime) {
    const auto created = storage::create_conversation(*m_db, "  Trip plans \n");

    EXPECT_EQ(created.title, "Trip plans");
    EXPECT_EQ(created.model_id, std::nullopt);
    EXPECT_EQ(created.created_at, created.updated_at);
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(created.id.size(), 36u);
    // Compares whole objects, so what the call returned has to match the stored row in every
    // compared field.
    EXPECT_EQ(storage::get_conversation(*m_db, created.id), created);
}

TEST_F(ConversationStore, MissingConversationIsNotFound) {
    // The four operations have all run before the loop looks at the first error.
    for (const auto& error :
         {error_of([&] { storage::get_conversation(*m_db, "nope"); }),
          error_of([&] { storage::rename_conversation(*m_db, "nope", "x"); }),
          error_of([&] { storage::set_conversation_model(*m_db, "nope", "m"); }),
          error_of([&] { storage::append_message(*m_db, "nope", Role::User, "hi"); })}) {
        EXPECT_EQ(error.kind(), core::ErrorKind::NotFound);
        EXPECT_EQ(error.message(), "conversation nope");
    }
    EXPECT_EQ(query_integer(*m_db, "SELECT COUNT(*) FROM messages"), 0);
    // Listing differs from the calls above: an unknown id gives an empty list and no error.
    EXPECT_TRUE(storage::list_messages(*m_db, "nope").empty());
}

TEST_F(ConversationStore, RenameAndSetModelTouchTheConversation) {
    const auto created = storage::create_conversation(*m_db, "New chat");
    age(created.id);

    const auto renamed = storage::rename_conversation(*m_db, created.id, " Recipes ");
    EXPECT_EQ(renamed.title, "Recipes");
    EXPECT_GT(renamed.updated_at, 5);

    // Aged again, since the rename has just moved the time and would otherwise satisfy the check
    // on the model change.
    age(created.id);
    const auto tied = storage::set_conversation_model(*m_db, created.id, "  llama-3b ");
    // Unlike a title, a model id keeps its surrounding spaces.
    EXPECT_EQ(tied.model_id, "  llama-3b ");
    EXPECT_GT(tied.updated_at, 5);

    const auto untied = storage::set_conversation_model(*m_db, created.id, std::nullopt);
    EXPECT_EQ(untied.model_id, std::nullopt);
    EXPECT_TRUE(core::to_json(untied)["model_id"].is_null());
    EXPECT_EQ(untied.created_at, created.created_at);
}

TEST_F(ConversationStore, BadTitleIsRefusedBeforeTheDatabase) {
    const auto created = storage::create_conversation(*m_db, "Keep");
    // Both the id and the title are bad here, so the kind of error shows which one is looked at
    // first.
    const auto blank = error_of([&] { storage::rename_conversation(*m_db, "nope", " \t"); });
    EXPECT_EQ(blank.kind(), core::ErrorKind::InvalidInput);  // not NotFound: checked first
    EXPECT_EQ(blank.message(), "title must not be empty");
    const auto long_title =
        error_of([&] { storage::create_conversation(*m_db, std::string(201, 'a')); });
    EXPECT_EQ(long_title.kind(), core::ErrorKind::InvalidInput);
    EXPECT_EQ(storage::get_conversation(*m_db, created.id).title, "Keep");
    // Only the first conversation is there: the refused create left no row behind.
    EXPECT_EQ(query_integer(*m_db, "SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(ConversationStore, AppendStoresTrimmedTextInOrderAndMovesTheConversation) {
    const auto conversation = storage::create_conversation(*m_db, "Chat");
    age(conversation.id);

    const auto first = storage::append_message(*m_db, conversation.id, Role::User, "  hello \n");
    const auto second =
        storage::append_message(*m_db, conversation.id, Role::Assistant, "hi there");
    const auto third = storage::append_message(*m_db, conversation.id, Role::System, "note");

    EXPECT_EQ(first.content, "hello");
    EXPECT_EQ(first.error_code, std::nullopt);
    // Numbers start at 1 and are shared by all roles within a conversation.
    EXPECT_EQ((std::vector{seq_of(first), seq_of(second), seq_of(third)}),
              (std::vector<std::int64_t>{1, 2, 3}));
    // All three were stored within the same second or two; the list still
    // follows the order of storing.
    EXPECT_EQ(storage::list_messages(*m_db, conversation.id), (std::vector{first, second, third}));
    // The conversation's time has to equal the last message's time exactly, not just be close to
    // it.
    EXPECT_EQ(storage::get_conversation(*m_db, conversation.id).updated_at, third.created_at);
}

TEST_F(ConversationStore, BlankMessageStoresNothingAndLeavesTheConversation) {
    const auto conversation = storage::create_conversation(*m_db, "Chat");
    age(conversation.id);

    const auto error =
        error_of([&] { storage::append_message(*m_db, conversation.id, Role::User, " \n "); });

    EXPECT_EQ(error.kind(), core::ErrorKind::InvalidInput);
    EXPECT_EQ(error.message(), "message must not be empty");
    // Still the aged value, so a refused message does not move the conversation either.
    EXPECT_EQ(storage::get_conversation(*m_db, conversation.id).updated_at, 5);
    EXPECT_TRUE(storage::list_messages(*m_db, conversation.id).empty());
}

// The next number is the highest one in use plus 1. In A, removing 3 leaves 2 as the highest, so 3
// is given out again. In B, removing 2 leaves 3 as the highest, so the next is 4 and the gap stays
// open.
TEST_F(ConversationStore, NextNumberFollowsTheHighestInUse) {
    const auto a = storage::create_conversation(*m_db, "A");
    const auto b = storage::create_conversation(*m_db, "B");
    for (const auto& id : {a.id, b.id}) {
        for (int i = 1; i <= 3; ++i) {
            storage::append_message(*m_db, id, Role::User, fmt::format("m{}", i));
        }
    }
    execute(*m_db,
            fmt::format("DELETE FROM messages WHERE conversation_id = '{}' AND seq = 3", a.id));
    execute(*m_db,
            fmt::format("DELETE FROM messages WHERE conversation_id = '{}' AND seq = 2", b.id));

    EXPECT_EQ(seq_of(storage::append_message(*m_db, a.id, Role::User, "after 3 went")), 3);
    EXPECT_EQ(seq_of(storage::append_message(*m_db, b.id, Role::User, "after 2 went")), 4);
}

TEST_F(ConversationStore, FailedAppendLeavesNoTrace) {
    const auto conversation = storage::create_conversation(*m_db, "Chat");
    storage::append_message(*m_db, conversation.id, Role::User, "kept");
    age(conversation.id);
    // The insert succeeds; the closing update of the conversation fails, so
    // the whole append must be undone.
    execute(*m_db,
            "CREATE TRIGGER refuse_touch BEFORE UPDATE OF updated_at ON conversations "
            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");

    const auto error =
        error_of([&] { storage::append_message(*m_db, conversation.id, Role::User, "lost"); });

    EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
    EXPECT_EQ(error.message(), "refused by test");
    // The trigger has to go before the last append of this test, which would fail on it as well.
    execute(*m_db, "DROP TRIGGER refuse_touch;");
    const auto messages = storage::list_messages(*m_db, conversation.id);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "kept");
    EXPECT_EQ(storage::get_conversation(*m_db, conversation.id).updated_at, 5);
    // The connection is usable again; the number the failed append would
    // have taken is handed out.
    EXPECT_EQ(seq_of(storage::append_message(*m_db, conversation.id, Role::User, "next")), 2);
}

TEST_F(ConversationStore, AppendToConversationDeletedMeanwhileFailsOnTheForeignKey) {
    // The row is gone by the time the insert runs, as when another window
    // deletes the conversation between the check and the transaction.
    const auto conversation = storage::create_conversation(*m_db, "Chat");
    // The trigger fires inside the insert, after the append has already found the conversation,
    // which puts the deletion exactly between the check and the write.
    execute(*m_db, fmt::format("CREATE TRIGGER vanish BEFORE INSERT ON messages "
                               "BEGIN DELETE FROM conversations WHERE id = '{}'; END;",
                               conversation.id));

    const auto error =
        error_of([&] { storage::append_message(*m_db, conversation.id, Role::User, "hi"); });

    EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
    EXPECT_EQ(error.message(), "FOREIGN KEY constraint failed");
    // The trigger's deletion belonged to the failed append, so undoing the append brings the
    // conversation back.
    EXPECT_EQ(query_integer(*m_db, "SELECT COUNT(*) FROM conversations"), 1);  // rolled back
}

TEST_F(ConversationStore, ValueOfAnotherStorageClassIsAStorageError) {
    // SQLite keeps a blob as a blob even in a text column, so the bad value gets in. The insert
    // names no columns and so depends on their order in the table; the title is second, which is
    // index 1 in the message below.
    execute(*m_db, "INSERT INTO conversations VALUES ('c1', X'00', NULL, 1, 1);");
    const auto error = error_of([&] { storage::get_conversation(*m_db, "c1"); });
    EXPECT_EQ(error.kind(), core::ErrorKind::Storage);
    EXPECT_EQ(error.message(), "Invalid column type Blob at index: 1, name: title");
}

TEST_F(ConversationStore, AppendsFromTwoThreadsGetDistinctConsecutiveNumbers) {
    const auto conversation = storage::create_conversation(*m_db, "Busy");
    constexpr int kPerThread = 40;
    auto writer = [&](std::string name) {
        for (int i = 0; i < kPerThread; ++i) {
            storage::append_message(*m_db, conversation.id, Role::User,
                                    fmt::format("{} {}", name, i));
        }
    };
    // Each thread works on its own copy of the lambda, but both copies refer to the same database
    // and conversation.
    std::thread first(writer, "first");
    std::thread second(writer, "second");
    first.join();
    second.join();

    // The three checks work together: 80 distinct numbers between 1 and 80 leave no room for a gap
    // or a repeat. They need no filter, as this test has only one conversation.
    EXPECT_EQ(query_integer(*m_db, "SELECT COUNT(DISTINCT seq) FROM messages"), 2 * kPerThread);
    EXPECT_EQ(query_integer(*m_db, "SELECT MIN(seq) FROM messages"), 1);
    EXPECT_EQ(query_integer(*m_db, "SELECT MAX(seq) FROM messages"), 2 * kPerThread);
    // Each writer's messages keep their own order.
    int next_first = 0;
    int next_second = 0;
    // How the two threads interleave is not fixed, so each has its own counter. Calling rfind with
    // position 0 tests only whether the text starts with "first ".
    for (const auto& message : storage::list_messages(*m_db, conversation.id)) {
        if (message.content.rfind("first ", 0) == 0) {
            EXPECT_EQ(message.content, fmt::format("first {}", next_first++));
        } else {
            EXPECT_EQ(message.content, fmt::format("second {}", next_second++));
        }
    }
}
