// Send, edit and regenerate through the bridge, with the fake inference
// server answering (and the real one once), and the events the interface
// receives.

#include "commands/chat_commands.hpp"

#include "command_harness.hpp"
#include "commands/chat_answers.hpp"
#include "commands/conversation_commands.hpp"
#include "commands/runtime_commands.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::desktop {
namespace {

namespace runtime = llama::runtime;
using core::json::Json;
using Event = testing::CommandHarness::Event;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A test chooses a server, makes a conversation in the harness's store, sends through the bridge
// and follows the answer by the request id in the reply. That reply comes before the answer is
// written, so stored answers may be checked only after answer_events has returned.
class ChatCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The records folder is shared by the whole process. It is set before a test can start a
        // server, so the records of these servers land in the scratch folder.
        llama::ownership::lock_records().state().folder =
            (m_harness.scratch() / "backends").string();
    }
    void TearDown() override {
        // Stops a server this test started before the records folder goes.
        m_harness.app_state().runtime.reset();
        // The harness is destroyed after TearDown, so the shared setting must not go on naming its
        // scratch folder.
        llama::ownership::lock_records().state().folder.reset();
    }

    // Loads the model before returning, so a following send gets an answer instead of a pending
    // reason. With `real` the real inference server runs instead of the scripted one.
    runtime::Runtime& loaded_server(const Json& scenario, bool real = false) {
        auto& rt = m_harness.use_server(scenario, real);
        runtime::load(rt, "tiny", runtime::AcceptRisk::No);
        return rt;
    }

    std::string new_conversation(const std::string& title = "New chat") {
        return storage::create_conversation(m_harness.store(), title).id;
    }

    // Starts from an explicit object and adds string values one by one, so Json never has to
    // decide whether a nested brace list means an object or an array.
    static Json args(std::initializer_list<std::pair<const char*, std::string>> pairs) {
        Json out = Json::object();
        for (const auto& [key, value] : pairs) out[key] = value;
        return out;
    }

    // Returns the value without looking at whether the command succeeded, so a test that expects a
    // refusal uses m_harness.error instead.
    Json send(const std::string& conversation, const std::string& content) {
        return m_harness
            .call("send_message", args({{"conversationId", conversation}, {"content", content}}))
            .value;
    }

    // The chat events of one request, once its last one has arrived.
    std::vector<Json> answer_events(const std::string& request_id) {
        // Either ending counts, or a failed answer would be waited for in vain. The id must match
        // because events of different requests share one list, as with the queued answer in the
        // busy test.
        const auto finished = [&](const std::vector<Event>& events) {
            for (const auto& e : events) {
                // value() with a default lets an event without a request id pass as a non-match
                // instead of throwing.
                if (e.payload.value("request_id", "") == request_id &&
                    (e.payload["kind"] == "finished" || e.payload["kind"] == "failed")) {
                    return true;
                }
            }
            return false;
        };
        std::vector<Json> mine;
        for (const auto& e : m_harness.wait_events(finished)) {
            EXPECT_EQ(e.name, "ai://chat");
            if (e.payload.value("request_id", "") == request_id) mine.push_back(e.payload);
        }
        // The last event goes out just before the conversation is freed.
        auto& answering = *m_harness.app_state().answering;
        // Waits at most about 5 seconds (500 times 10 ms) until no conversation is being answered,
        // and returns the events in either case. A send made sooner could be refused as busy. It
        // waits for all conversations, so a second answer still in the queue prolongs it.
        for (int i = 0; i < 500; ++i) {
            {
                // The lock covers only the look at the set. Held during the sleep, it would keep
                // the answering side from removing its conversation.
                std::lock_guard lock(answering.mutex);
                if (answering.conversations.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return mine;
    }

    static std::vector<std::string> kinds(const std::vector<Json>& events) {
        std::vector<std::string> out;
        out.reserve(events.size());
        for (const auto& e : events) out.push_back(e["kind"].get<std::string>());
        return out;
    }

    // Joins role and text, as in "user:Hi", so one comparison covers the order, the author and the
    // content of the stored messages.
    std::vector<std::string> contents(const std::string& conversation) {
        std::vector<std::string> out;
        for (const auto& m : storage::list_messages(m_harness.store(), conversation)) {
            out.push_back(std::string(core::role_word(m.role)) + ":" + m.content);
        }
        return out;
    }

    // Conversation and runtime commands are registered too, because the tests also delete
    // conversations, list messages and deal with loaded models.
    testing::CommandHarness m_harness{[](commands::CommandRegistry& registry) {
        commands::register_conversation_commands(registry);
        commands::register_chat_commands(registry);
        commands::register_runtime_commands(registry);
    }};
};

TEST_F(ChatCommands, ASendStreamsTheAnswerAndStoresItOnce) {
    // Together the pieces make "  Hello world\n". The blanks at both ends tell the raw events
    // apart from the trimmed text that is stored.
    loaded_server({{"reply", {"  Hello", " world", "\n"}}});
    const auto conversation = new_conversation();
    const Json reply = send(conversation, "  What is   a GGUF file? ");

    // The message loses only its outer blanks and keeps the three spaces inside; the title made
    // from it also has inner runs reduced to one space.
    EXPECT_EQ(reply["message"]["content"], "What is   a GGUF file?");
    EXPECT_EQ(reply["message"]["role"], "user");
    EXPECT_EQ(reply["conversation"]["title"], "What is a GGUF file?");
    const std::string id = reply["request_id"];
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    // A null reason goes with a request id: the answer is on its way. When there is a reason, the
    // id is null instead.
    EXPECT_TRUE(reply["pending_reason"].is_null());
    EXPECT_EQ(reply["dropped_from_context"], 0);

    const auto events = answer_events(id);
    // One token event for each of the three pieces, the lone newline included.
    EXPECT_THAT(kinds(events), ElementsAre("started", "token", "token", "token", "finished"));
    EXPECT_EQ(events[1]["text"], "  Hello");  // the raw pieces
    EXPECT_EQ(events[0]["conversation_id"], conversation);
    const Json& finished = events.back();
    EXPECT_EQ(finished["message"]["content"], "Hello world");  // stored trimmed
    EXPECT_EQ(finished["message"]["role"], "assistant");
    EXPECT_TRUE(finished["message"]["error_code"].is_null());
    EXPECT_EQ(finished["stop_reason"], "end_of_turn");
    std::vector<std::string> stat_keys;
    for (const auto& [key, value] : finished["stats"].items()) stat_keys.push_back(key);
    EXPECT_THAT(stat_keys,
                ElementsAre("prompt_tokens", "completion_tokens", "first_token_ms", "total_ms"));
    EXPECT_THAT(contents(conversation),
                ElementsAre("user:What is   a GGUF file?", "assistant:Hello world"));

    // The conversation is free again, and the title stays with the first message.
    const Json second = send(conversation, "And a second question");
    EXPECT_EQ(second["conversation"]["title"], "What is a GGUF file?");
    // Waits for the second answer, so that the count below covers two questions and two answers.
    answer_events(second["request_id"]);
    EXPECT_EQ(contents(conversation).size(), 4u);
}

TEST_F(ChatCommands, WhileAnsweringTheConversationIsBusyAndACancelStoresWhatCame) {
    // The server sends "Partial" and then pauses for 3 seconds. The checks that need a busy
    // conversation run inside that pause.
    loaded_server({{"reply", {"Partial", " rest"}}, {"stall_after_pieces", 1}, {"stall_ms", 3000}});
    const auto conversation = new_conversation();
    const auto other = new_conversation();
    const std::string id = send(conversation, "Tell me a long story")["request_id"];
    // Only one request exists so far, so any token is its own. Once one has arrived, the cancel
    // below has text to keep.
    m_harness.wait_events([&](const std::vector<Event>& events) {
        for (const auto& e : events)
            if (e.payload["kind"] == "token") return true;
        return false;
    });

    // The claim comes before the content check, and nothing is stored.
    for (const std::string content : {"Another question", "   "}) {
        const auto busy = m_harness.error(
            "send_message", args({{"conversationId", conversation}, {"content", content}}));
        EXPECT_EQ(busy["code"], "invalid_input");
        EXPECT_EQ(busy["message"],
                  "invalid input: an answer is still being written in this conversation; stop it "
                  "or wait for it to finish");
    }
    EXPECT_EQ(
        m_harness.error("regenerate_answer", args({{"conversationId", conversation}}))["code"],
        "invalid_input");
    // Only the first question is stored; neither the refused sends nor the refused regenerate
    // added or removed anything.
    EXPECT_EQ(contents(conversation).size(), 1u);

    // Another conversation may send; its answer waits for the first.
    const std::string queued = send(other, "Meanwhile")["request_id"];

    EXPECT_TRUE(m_harness.ok("cancel_generation", args({{"requestId", id}})).is_null());
    // Repeating the cancel is not an error, while an id that was never given out is, as the end of
    // the test shows.
    EXPECT_TRUE(m_harness.ok("cancel_generation", args({{"requestId", id}})).is_null());
    const auto events = answer_events(id);
    EXPECT_EQ(events.back()["kind"], "finished");
    // A cancelled answer ends as finished, not failed, and what had arrived is stored: "Partial"
    // without " rest".
    EXPECT_EQ(events.back()["stop_reason"], "cancelled");
    EXPECT_THAT(contents(conversation),
                ElementsAre("user:Tell me a long story", "assistant:Partial"));
    EXPECT_EQ(answer_events(queued).back()["kind"], "finished");

    const auto unknown = m_harness.error("cancel_generation", args({{"requestId", "nope"}}));
    EXPECT_EQ(unknown["code"], "not_found");
    EXPECT_EQ(unknown["message"], "not found: no generation in flight with id nope");
}

TEST_F(ChatCommands, AnAnswerPastTheMessageLimitIsKeptUpToItAndMarkedAsCut) {
    // Two-byte characters: the limit counts characters, not bytes.
    const std::string piece(std::size_t{2} * 1000, 'x');
    // The reply is one piece of 1,000 ASCII characters and 32 pieces of 1,000 two-byte ones:
    // 33,000 characters in 65,000 bytes. kMaxMessageChars must stay below 33,000 for the answer to
    // be cut at all.
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";  // é
    std::vector<std::string> pieces(33, wide);
    pieces.front() = piece.substr(0, 1000);
    struct Case {
        const char* name;
        bool stop;
    };
    for (const Case c : {Case{"finished", false}, Case{"stopped by the user", true}}) {
        SCOPED_TRACE(c.name);
        Json scenario = {{"reply", pieces}};
        // The stall comes after the last of the 33 pieces, so the cancel meets an answer that is
        // already past the limit but not yet finished.
        if (c.stop) {
            scenario["stall_after_pieces"] = 33;
            scenario["stall_ms"] = 3000;
        }
        auto& rt = m_harness.use_server(scenario, false, c.stop ? "stopping" : "finishing");
        runtime::load(rt, "tiny", runtime::AcceptRisk::No);
        const auto conversation = new_conversation();
        const std::string id = send(conversation, "Write at length")["request_id"];
        if (c.stop) {
            // Waits for every piece, or the cancel could leave a text that is still within the
            // limit. The id check keeps out tokens of the first round, which ran on the same
            // harness.
            m_harness.wait_events([&](const std::vector<Event>& events) {
                int tokens = 0;
                for (const auto& e : events)
                    if (e.payload["kind"] == "token" && e.payload["request_id"] == id) ++tokens;
                return tokens == 33;
            });
            m_harness.ok("cancel_generation", args({{"requestId", id}}));
        }
        const Json finished = answer_events(id).back();
        ASSERT_EQ(finished["kind"], "finished");
        EXPECT_EQ(finished["cut_at_limit"], true);
        EXPECT_EQ(finished["stop_reason"], c.stop ? "cancelled" : "end_of_turn");
        const std::string stored = finished["message"]["content"];
        EXPECT_EQ(core::text::char_count(stored), core::chat::kMaxMessageChars);
        // The first piece is whole, so the cut falls at the end of the text. Those 1,000
        // characters are one byte each, which makes a substring by bytes correct here.
        EXPECT_EQ(stored.substr(0, 1000), piece.substr(0, 1000));
        // The interface and the database must hold the same cut text, or the answer would change
        // when the conversation is opened again.
        EXPECT_EQ(storage::list_messages(m_harness.store(), conversation).back().content, stored);
    }
}

TEST(KeepWithinLimit, ShortAnswersAreOnlyTrimmed) {
    const auto kept = commands::keep_within_limit("  Hello \n");
    EXPECT_EQ(kept.text, "Hello");
    EXPECT_FALSE(kept.cut);
    // Both sides of the border: a text of exactly the limit is kept whole, and one character more
    // marks it as cut.
    const std::string exact(core::chat::kMaxMessageChars, 'a');
    EXPECT_FALSE(commands::keep_within_limit(exact).cut);
    EXPECT_TRUE(commands::keep_within_limit(exact + "b").cut);
}

TEST_F(ChatCommands, AnAnswerOfBlanksFailsAndReasoningIsNeverStored) {
    // The pieces join to a space and two newlines, which trim to nothing. The reasoning does not
    // count as text for the answer.
    loaded_server({{"reply", {" ", "\n\n"}}, {"reasoning", {"Let me think."}}});
    const auto conversation = new_conversation();
    const std::string id = send(conversation, "Hi")["request_id"];
    const auto events = answer_events(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "failed");
    EXPECT_EQ(events.back()["code"], "runtime");
    EXPECT_EQ(events.back()["message"], "the model produced no text");
    EXPECT_THAT(contents(conversation), ElementsAre("user:Hi"));
    // The reasoning still reaches the interface as events; only the stored messages leave it out.
    bool reasoning = false;
    for (const auto& e : events) reasoning = reasoning || e["kind"] == "reasoning";
    EXPECT_TRUE(reasoning);
}

TEST_F(ChatCommands, AConversationDeletedMidAnswerEndsWithAFailureAndIsFreed) {
    // The half-second pause after the first piece leaves room to delete the conversation while its
    // answer is unfinished.
    loaded_server({{"reply", {"Partial", " rest"}}, {"stall_after_pieces", 1}, {"stall_ms", 500}});
    const auto conversation = new_conversation();
    const std::string id = send(conversation, "Question")["request_id"];
    m_harness.wait_events([&](const std::vector<Event>& events) {
        for (const auto& e : events)
            if (e.payload["kind"] == "token") return true;
        return false;
    });
    m_harness.ok("delete_conversation", args({{"id", conversation}}));
    const auto events = answer_events(id);
    EXPECT_EQ(events.back()["kind"], "failed");
    // The failure carries the storage's answer for a conversation that is gone, and the request
    // still gets its closing event.
    EXPECT_EQ(events.back()["code"], "not_found");
    // The answering side uses the same set from its own thread, so even this look needs the lock.
    std::lock_guard lock(m_harness.app_state().answering->mutex);
    EXPECT_TRUE(m_harness.app_state().answering->conversations.empty());
}

// Three states in which no answer can start: no server, a server without a model, and a failed
// runtime. Each send after the first also proves that the one before it left the conversation
// free.
TEST_F(ChatCommands, PendingReasonsStoreTheMessageAndFreeTheConversation) {
    const auto conversation = new_conversation();
    // No server at all.
    Json reply = send(conversation, "First");
    EXPECT_EQ(reply["pending_reason"], "runtime.backend_missing");
    EXPECT_TRUE(reply["request_id"].is_null());
    EXPECT_EQ(reply["dropped_from_context"], 0);

    // The server is made available but nothing is loaded, which is what separates this reason from
    // the one before.
    auto& rt = m_harness.use_server({});
    reply = send(conversation, "Second");
    EXPECT_EQ(reply["pending_reason"], "runtime.no_model_loaded");
    *rt.lock_state() = runtime::state::Failed{"runtime", "boom"};
    // The state was set by hand just above, so no server has to crash for this case.
    reply = send(conversation, "Third");
    EXPECT_EQ(reply["pending_reason"], "runtime.failed");

    EXPECT_THAT(contents(conversation), ElementsAre("user:First", "user:Second", "user:Third"));
    EXPECT_TRUE(m_harness.events().empty());
}

TEST_F(ChatCommands, ADormantModelIsLoadedFirstAndAFailedLoadStoresNothing) {
    auto& rt = m_harness.use_server({{"load_ms", 10}});
    // A dormant model is named but not running. The send has to load it and then answer, with no
    // pending reason in between.
    runtime::set_dormant(rt, "tiny");
    const auto conversation = new_conversation();
    const std::string id = send(conversation, "Wake up")["request_id"];
    EXPECT_EQ(answer_events(id).back()["kind"], "finished");

    // This server exits while it loads, so the send fails as a whole. A failed load is an error
    // and not a pending reason, and the user's text is not kept by the store.
    auto& broken =
        m_harness.use_server({{"load_ms", 10}, {"exit_while_loading", 3}}, false, "broken");
    runtime::set_dormant(broken, "tiny");
    const auto failed = m_harness.error(
        "send_message", args({{"conversationId", conversation}, {"content", "Again"}}));
    EXPECT_EQ(failed["code"], "runtime");
    // The two messages are "Wake up" and its answer from the first half; "Again" is not among
    // them.
    EXPECT_EQ(contents(conversation).size(), 2u);
}

TEST_F(ChatCommands, EditReplacesTheMessageAndEverythingAfterIt) {
    // A title of its own shows that editing the first message does not derive the title anew. No
    // server is set up, so each successful edit ends with a pending reason.
    const auto conversation = new_conversation("My title");
    auto& store = m_harness.store();
    const auto first = storage::append_message(store, conversation, core::Role::User, "one");
    const auto answer = storage::append_message(store, conversation, core::Role::Assistant, "two");
    // Four more messages bring the conversation to six, all of which a successful edit of the
    // first must replace.
    for (const auto* text : {"three", "four", "five", "six"}) {
        storage::append_message(store, conversation, core::Role::User, text);
    }

    const auto refused =
        m_harness.error("edit_message", args({{"messageId", answer.id}, {"content", "x"}}));
    EXPECT_EQ(refused["message"], "invalid input: only your own messages can be edited");
    const auto blank =
        m_harness.error("edit_message", args({{"messageId", first.id}, {"content", " \n"}}));
    EXPECT_EQ(blank["message"], "invalid input: message must not be empty");
    const auto missing =
        m_harness.error("edit_message", args({{"messageId", "gone"}, {"content", "x"}}));
    EXPECT_EQ(missing["message"], "not found: message gone");
    // None of the three refusals changed anything, so the checks come before the removal.
    EXPECT_EQ(contents(conversation).size(), 6u);

    const Json reply =
        m_harness.ok("edit_message", args({{"messageId", first.id}, {"content", " better "}}));
    // An edit deletes the old row and stores a new message, so an id kept from before no longer
    // finds anything.
    EXPECT_NE(reply["message"]["id"], first.id);
    EXPECT_EQ(reply["message"]["content"], "better");
    EXPECT_EQ(reply["conversation"]["title"], "My title");
    EXPECT_EQ(reply["pending_reason"], "runtime.backend_missing");
    EXPECT_THAT(contents(conversation), ElementsAre("user:better"));
    EXPECT_FALSE(storage::find_message(store, first.id).has_value());
}

TEST_F(ChatCommands, RegenerateRemovesWhatFollowsTheLastQuestion) {
    struct Case {
        std::vector<std::pair<core::Role, const char*>> messages;
        // How many messages after the last question go away. The question itself stays, so it is 0
        // when the question is already last.
        std::uint64_t removed;
        std::vector<std::string> left;
    };
    using core::Role;
    // In the second case the answer and a system message both follow the question, so 2 go. In the
    // third the last message is q2, so even the earlier answer stays.
    const std::vector<Case> cases = {
        {{{Role::User, "q"}, {Role::Assistant, "a"}}, 1, {"user:q"}},
        {{{Role::User, "q"}, {Role::Assistant, "a"}, {Role::System, "s"}}, 2, {"user:q"}},
        {{{Role::User, "q1"}, {Role::Assistant, "a"}, {Role::User, "q2"}},
         0,
         {"user:q1", "assistant:a", "user:q2"}},
    };
    for (const auto& c : cases) {
        const auto conversation = new_conversation();
        for (const auto& [role, text] : c.messages) {
            storage::append_message(m_harness.store(), conversation, role, text);
        }
        {
            // An old `updated_at`, so a change (or none) shows.
            auto db = storage::lock(m_harness.store());
            // Every conversation gets the same old time. The braces give the database lock back
            // before the command below uses the same store.
            db->execute_batch("UPDATE conversations SET updated_at = 5");
        }
        const Json reply =
            m_harness.ok("regenerate_answer", args({{"conversationId", conversation}}));
        EXPECT_EQ(reply["removed"], c.removed);
        EXPECT_EQ(contents(conversation), c.left);
        // Compares two truths: the time is still 5 exactly when nothing was removed. The first
        // case removes 1 and gets a new time; the third removes 0 and keeps 5.
        EXPECT_EQ(reply["conversation"]["updated_at"] == 5, c.removed == 0);
        EXPECT_EQ(reply["pending_reason"], "runtime.backend_missing");
    }
    const auto empty = new_conversation();
    // A conversation that holds only an assistant's message has nothing to answer again, which is
    // an error and not a removal of 0.
    storage::append_message(m_harness.store(), empty, core::Role::Assistant, "hello");
    EXPECT_EQ(m_harness.error("regenerate_answer", args({{"conversationId", empty}}))["message"],
              "invalid input: there is no question to answer again");
}

TEST_F(ChatCommands, TheRealServerAnswersAndTheAnswerIsListed) {
    loaded_server({}, /*real=*/true);
    const auto conversation = new_conversation();
    const std::string id = send(conversation, "Say something")["request_id"];
    const auto events = answer_events(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["kind"], "started");
    // The tiny model's words are random; blanks only would be a failed answer.
    if (events.back()["kind"] == "finished") {
        const Json listed = m_harness.ok("list_messages", args({{"conversationId", conversation}}));
        ASSERT_EQ(listed.size(), 2u);
        // Compares the whole object, so the event must carry the message just as list_messages
        // later returns it, id and times included.
        EXPECT_EQ(listed[1], events.back()["message"]);
    } else {
        EXPECT_EQ(events.back()["message"], "the model produced no text");
    }
}

// Reads the probe's lines until one starts with `prefix`; empty at the end.
std::string read_until(platform::PipeReader& out, std::string& buffer, std::string_view prefix) {
    // Lines already in the buffer are used before more is read, and what follows the match stays
    // there for the next call. A last line without a newline is never returned.
    for (;;) {
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (line.starts_with(prefix)) return line;
        }
        char chunk[4096];
        const auto got = out.read_some(chunk, sizeof chunk);
        // A failed read and the end of the output both give an empty line, which the callers take
        // as the probe having ended too early.
        if (!got || *got == 0) return {};
        buffer.append(chunk, *got);
    }
}

TEST_F(ChatCommands, AKillMidAnswerKeepsTheQuestionAndTheDatabaseSound) {
    m_harness.use_server({});  // installs the tiny model in the harness's models folder
    // Must be the folder that holds the harness's layout.database, because the check after the
    // kill opens that path.
    const auto data = m_harness.scratch() / "data";
    // The pause of a minute makes sure the probe is still in the middle of its answer when it is
    // killed.
    const auto server = test_support::place_fake_llama_server(
        m_harness.scratch() / "probe-server",
        {{"reply", {"Half", " an", " answer"}}, {"stall_after_pieces", 1}, {"stall_ms", 60000}});
    platform::SpawnOptions options;
    // A separate program, so that it can be killed without any clean-up while this test lives on
    // to look at what it left.
    options.program = SORVANEL_CHAT_PROBE;
    options.args = {data.string(), server.string(), "Please do not crash", "--hold"};
    options.stdout_mode = platform::Output::Pipe;
    auto probe = platform::spawn(options);
    auto out = *probe.take_stdout();
    std::string buffer;
    // A printed token proves that the answer had begun, so the kill falls between storing the
    // question and storing the answer.
    ASSERT_THAT(read_until(out, buffer, "event {\"kind\":\"token\""), ::testing::Not(""));
    ASSERT_TRUE(probe.kill());
    // Waits for the process to be gone, so that nothing else has the database open when it is read
    // below.
    probe.wait();

    {
        auto store = storage::open(m_harness.app_state().layout.database);
        auto db = storage::lock(*store);
        // SQLite answers with a single row, "ok", when it finds the file sound, and with
        // descriptions of the problems otherwise.
        storage::Statement check(db.connection(), "PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.text(0), "ok");
        // Row ids grow with each insert here, so this is the order in which the messages were
        // stored.
        storage::Statement count(db.connection(),
                                 "SELECT role, content FROM messages ORDER BY rowid");
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.text(0), "user");
        EXPECT_EQ(count.text(1), "Please do not crash");
        EXPECT_FALSE(count.step());  // no half-stored answer
    }

    // The next start answers normally in the same data folder.
    const auto healthy = test_support::place_fake_llama_server(m_harness.scratch() / "next", {});
    // The same data folder as the killed run, but a server with no pause.
    options.args = {data.string(), healthy.string(), "Now answer"};
    auto again = platform::spawn(options);
    auto next_out = *again.take_stdout();
    // Lines left over from the killed probe must not be taken for output of the new one.
    buffer.clear();
    EXPECT_THAT(read_until(next_out, buffer, "event {\"kind\":\"finished\""), ::testing::Not(""));
    EXPECT_TRUE(again.wait().success());
}

TEST(ChatAnswers, RequestIdsAreDistinctAndThirtyTwoDigits) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const auto id = commands::new_request_id();
        ASSERT_EQ(id.size(), 32u);
        // The set drops duplicates, so one repeated id would leave fewer than 1,000.
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace sorvanel::desktop
