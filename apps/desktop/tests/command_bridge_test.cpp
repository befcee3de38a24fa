/*
 * Checks the way a call from the interface takes through the program. A request carries a command
 * name, a payload and a reply; the bridge finds the name in the command table, runs the registered
 * body at once or in the background, and turns its result or failure into one answer. Bodies are
 * registered before the bridge is built, and helpers here record the answers under a lock, since
 * they can come from several threads. Further tests cover the events sent back to the interface,
 * the state shared by type, and the worker pool with its limits.
 */
#include "app/events.hpp"
#include "commands/bridge.hpp"
#include "commands/table.hpp"
#include "commands/worker_pool.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::desktop::commands {
namespace {

using core::json::Json;

// One recorded reply. The label tells requests apart that share a collector, and ok is true for
// resolve and false for reject.
struct Answer {
    std::string label;
    bool ok;
    Json value;
};

// Collects answers from any thread, in the order they arrive.
class Answers {
public:
    void add(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(std::move(answer));
        m_changed.notify_all();
    }
    // Blocks without a time limit until enough answers are in, so a reply that is not given hangs
    // the test instead of failing it. The copy returned holds everything so far, which can be more
    // than `count`.
    std::vector<Answer> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_answers.size() >= count; });
        return m_answers;
    }
    // Takes what is there without waiting. It suits checks that nothing has arrived, or that an
    // answer was already given before the call returned.
    std::vector<Answer> now() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Answer> m_answers;
};

// Parses the text again, so tests compare JSON values and an answer that is not valid JSON cannot
// pass unnoticed. The collector is shared because a reply can still be answered or dropped after
// the code that made it has moved on.
class CapturingResponder : public Responder {
public:
    CapturingResponder(std::shared_ptr<Answers> answers, std::string label)
        : m_answers(std::move(answers)), m_label(std::move(label)) {}
    void resolve(std::string json) override { m_answers->add({m_label, true, Json::parse(json)}); }
    void reject(std::string json) override { m_answers->add({m_label, false, Json::parse(json)}); }

private:
    std::shared_ptr<Answers> m_answers;
    std::string m_label;
};

class CapturingSink : public EventSink {
public:
    // Declared noexcept, which is stricter than the interface asks for. An exception from parsing
    // the payload would therefore end the process, so the text that arrives has to be valid JSON.
    void deliver(std::string_view event, std::string_view payload_json) noexcept override {
        // Called under the emitter's lock; no lock of our own is needed for
        // ordering, but the test reads the list from another thread.
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), Json::parse(payload_json));
    }
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
};

// The value the tests put under management. The counter lets a body show that it was handed this
// object and could change it.
struct TestState {
    std::atomic<int> touched{0};
};

Request make_request(std::string command, Payload payload, const std::shared_ptr<Answers>& answers,
                     std::string label = "") {
    // The label falls back to the command's name. It is copied here, before the command is moved
    // into the request below.
    if (label.empty()) {
        label = command;
    }
    return Request{std::move(command), std::move(payload), "main",
                   Reply(std::make_unique<CapturingResponder>(answers, std::move(label)))};
}

// A bridge with a few bodies that read arguments the way their commands do
// and answer what they read.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sink = std::make_shared<CapturingSink>();
        m_app = std::make_unique<AppHandle>(m_sink);
    }

    // Builds the bridge on first use and moves the registry into it. Bodies therefore have to be
    // added to m_registry before the first bridge() or call(); one added later would not reach the
    // bridge. The lazy step has no lock, so the first use belongs on the test's own thread.
    Bridge& bridge() {
        if (!m_bridge) {
            m_bridge = std::make_unique<Bridge>(*m_app, std::move(m_registry));
        }
        return *m_bridge;
    }

    // Dispatches and waits for the one answer.
    Answer call(std::string command, Payload payload) {
        auto answers = std::make_shared<Answers>();
        bridge().handle(make_request(std::move(command), std::move(payload), answers));
        auto all = answers->wait_for(1);
        // The collector is new for each call, so a second answer that had already arrived would
        // show up in this count.
        EXPECT_EQ(all.size(), 1u);
        return all.front();
    }

    // May be called after the bridge is built, as the bridge was given the same AppHandle.
    void manage_state() { m_app->manage(m_state); }

    std::shared_ptr<CapturingSink> m_sink;
    std::unique_ptr<AppHandle> m_app;
    std::shared_ptr<TestState> m_state = std::make_shared<TestState>();
    CommandRegistry m_registry;
    // Declared last and so destroyed first. Its destruction waits for running bodies, which may
    // still use the application handle and the state declared above.
    std::unique_ptr<Bridge> m_bridge;
};

// The names and modes are written out by hand, so adding, removing or moving a command has to be
// repeated here. Moving one changes whether its body holds up the caller or runs in the
// background.
TEST(CommandTable, HoldsEveryCommandWithItsMode) {
    const std::vector<std::string_view> immediate{"app_info",
                                                  "third_party_notices",
                                                  "report_interface_error",
                                                  "get_settings",
                                                  "save_settings",
                                                  "set_chat_thinking",
                                                  "get_hardware",
                                                  "get_runtime_status",
                                                  "get_runtime_diagnostics",
                                                  "cancel_generation",
                                                  "list_models",
                                                  "list_installed_models",
                                                  "plan_model_switch",
                                                  "download_model",
                                                  "cancel_download",
                                                  "get_partial_download",
                                                  "discard_partial_download",
                                                  "cancel_import",
                                                  "list_conversations",
                                                  "create_conversation",
                                                  "rename_conversation",
                                                  "delete_conversation",
                                                  "set_conversation_model",
                                                  "list_messages",
                                                  "delete_message",
                                                  "save_text_file",
                                                  "cancel_document_task",
                                                  "agent_stop",
                                                  "voice_level",
                                                  "speech_models",
                                                  "select_speech_model",
                                                  "start_voice_recording",
                                                  "cancel_voice_recording",
                                                  "download_speech_model",
                                                  "cancel_speech_model_download",
                                                  "list_plugins",
                                                  "plugin_runtime_info",
                                                  "plugin_logs",
                                                  "set_plugin_enabled",
                                                  "set_plugin_grant"};
    const std::vector<std::string_view> background{"agent_grants",
                                                   "voice_status",
                                                   "agent_remove_folder",
                                                   "agent_set_folder_enabled",
                                                   "check_for_update",
                                                   "export_diagnostics",
                                                   "get_hardware_report",
                                                   "plan_model_load",
                                                   "start_runtime",
                                                   "switch_model",
                                                   "restart_runtime",
                                                   "stop_runtime",
                                                   "recheck_runtime",
                                                   "run_benchmark",
                                                   "get_model_recommendations",
                                                   "delete_model",
                                                   "verify_model",
                                                   "download_model_link",
                                                   "inspect_model_link",
                                                   "inspect_gguf_file",
                                                   "import_gguf_model",
                                                   "send_message",
                                                   "edit_message",
                                                   "regenerate_answer",
                                                   "search_conversations",
                                                   "export_conversation",
                                                   "import_conversation",
                                                   "list_documents",
                                                   "open_document",
                                                   "close_document",
                                                   "plan_document_task",
                                                   "run_document_task",
                                                   "agent_add_folder",
                                                   "agent_ask",
                                                   "agent_preview",
                                                   "recommend_speech_model",
                                                   "delete_speech_model",
                                                   "stop_voice_recording",
                                                   "install_plugin",
                                                   "uninstall_plugin",
                                                   "run_plugin_capability"};
    // The lists are counted before they become sets, since a set would hide a name written twice.
    ASSERT_EQ(immediate.size(), 40u);
    ASSERT_EQ(background.size(), 41u);

    std::set<std::string_view> expected_immediate(immediate.begin(), immediate.end());
    std::set<std::string_view> expected_background(background.begin(), background.end());
    std::set<std::string_view> table_immediate;
    std::set<std::string_view> table_background;
    for (const auto& info : command_table()) {
        auto& into = info.mode == CommandMode::Immediate ? table_immediate : table_background;
        // insert reports false for a name already seen in the same mode. A name listed under both
        // modes passes this check but makes one of the set comparisons below fail.
        EXPECT_TRUE(into.insert(info.name).second) << "listed twice: " << info.name;
    }
    EXPECT_EQ(table_immediate, expected_immediate);
    EXPECT_EQ(table_background, expected_background);
    // 40 immediate and 41 background commands make 81.
    EXPECT_EQ(command_table().size(), 81u);
}

TEST(CommandTable, MatchesWholeNamesExactly) {
    EXPECT_EQ(find_command("app_info"), CommandMode::Immediate);
    EXPECT_EQ(find_command("send_message"), CommandMode::Background);
    // Near misses in case, surrounding blanks, a missing last letter and a longer name, and the
    // empty name: none may match.
    for (std::string_view name :
         {"APP_INFO", "App_Info", "app_info ", " app_info", "app_inf", "app_info_x", ""}) {
        EXPECT_FALSE(find_command(name)) << '"' << name << '"';
    }
}

// One valid registration stands between the refused ones: names outside the table, a second body
// for the same name, and an empty function for a name that does exist. The final size of 1 shows
// that the refusals left nothing behind.
TEST(CommandRegistry, RefusesNamesOutsideTheTableAndSecondBodies) {
    CommandRegistry registry;
    auto body = [](Call&) { return Json(); };
    EXPECT_THROW(registry.add("not_a_command", body), std::logic_error);
    EXPECT_THROW(registry.add("APP_INFO", body), std::logic_error);
    registry.add("app_info", body);
    EXPECT_THROW(registry.add("app_info", body), std::logic_error);
    EXPECT_THROW(registry.add("get_settings", CommandBody{}), std::logic_error);
    EXPECT_EQ(registry.size(), 1u);
}

TEST_F(BridgeTest, UnknownNamesAndCommandsWithoutBodyAreNotFound) {
    m_registry.add("app_info", [](Call&) { return Json("info"); });
    // "get_settings" is in the table but has no body in this test, while the other three are not
    // in the table. Both situations get the same plain sentence, with the name repeated exactly as
    // it was sent, trailing blank included.
    for (std::string name : {"APP_INFO", "app_info ", "no_such_command", "get_settings"}) {
        auto answer = call(name, Json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json("Command " + name + " not found"));
    }
    // The refusals above leave the bridge in working order.
    EXPECT_EQ(call("app_info", Json::object()).value, Json("info"));
}

TEST_F(BridgeTest, DispatchLeavesAnUnknownRequestToTheTransport) {
    auto answers = std::make_shared<Answers>();
    auto request = make_request("nothing_here", Json::object(), answers);
    // std::move is only a cast, so the request stays whole as long as the callee does not take
    // from it. A false result means just that: the request, and the duty to answer it, are still
    // the caller's.
    EXPECT_FALSE(bridge().dispatch_command(std::move(request)));
    // An unknown command leaves the request with the caller, moved or not.
    EXPECT_EQ(request.command, "nothing_here");  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(request.reply.answered());
    EXPECT_TRUE(answers->now().empty());
    // The untouched reply still works, and answering it here means it is not rejected when it is
    // dropped at the end of the test.
    request.reply.resolve(Json(1));
    EXPECT_EQ(answers->now().size(), 1u);
}

// One row of the table below: the command to call, its payload, whether it should succeed, and the
// exact answer, which is a value on success and a plain sentence on refusal.
struct ArgumentCase {
    std::string name;
    std::string command;
    Json args;
    bool ok;
    Json answer;
};

// GoogleTest finds this function by its name and prints the case's name with it instead of the raw
// contents.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

// Takes the bridge from BridgeTest and the case from the parameter interface, so each case runs
// with a new bridge and registry.
class ArgumentReading : public BridgeTest, public ::testing::WithParamInterface<ArgumentCase> {
protected:
    // Has to run before the first call(), which moves the registry away. Some bodies read
    // arguments that they do not return; those reads still matter, because a missing or wrong
    // argument is refused at that point and the order of the reads decides which refusal is
    // answered.
    void register_readers() {
        // Each body answers what it read, so the test sees absent/present.
        m_registry.add("verify_model",
                       [](Call& call) { return Json(call.args().text("modelId")); });
        // opt() turns an absent value into null, so a null answer means that the body saw no
        // title.
        m_registry.add("create_conversation", [](Call& call) {
            return core::json::opt(call.args().optional_text("title"));
        });
        // id is read before title, so a payload with neither is refused for id.
        m_registry.add("rename_conversation", [](Call& call) {
            auto id = call.args().text("id");
            auto title = call.args().text("title");
            return Json::array({id, title});
        });
        // query is required even though only the limit is answered.
        m_registry.add("search_conversations", [](Call& call) {
            auto query = call.args().text("query");
            return core::json::opt(call.args().optional_u32("limit"));
        });
        // Both line numbers are optional and are read as 64-bit values, unlike the 32-bit limit of
        // the search.
        m_registry.add("agent_preview", [](Call& call) {
            auto path = call.args().text("path");
            auto from = call.args().optional_u64("fromLine");
            auto to = call.args().optional_u64("toLine");
            return Json::array({core::json::opt(from), core::json::opt(to)});
        });
        // Answers the length instead of the path, so the case at the limit expects 4096 and not a
        // text of that size.
        m_registry.add("import_conversation",
                       [](Call& call) { return Json(call.args().path("path").size()); });
        m_registry.add("agent_set_folder_enabled", [](Call& call) {
            auto grant = call.args().text("grantId");
            return Json(call.args().boolean("enabled"));
        });
        // The flag has three outcomes here: true, false and null for a payload that leaves it out.
        m_registry.add("start_runtime", [](Call& call) {
            auto model = call.args().text("modelId");
            return core::json::opt(call.args().optional_boolean("acceptRisk"));
        });
        // word() accepts only the listed names. It also takes an object with the name as its one
        // key and null as the value, so {"translate": null} reads as "translate".
        m_registry.add("plan_document_task", [](Call& call) {
            auto document = call.args().text("documentId");
            return Json(call.args().word("task", {"summarize", "ask", "translate"}));
        });
        // The fields are read from the object under `request`. A failure inside it is reported
        // under that outer key, with the field named in the reason: "missing field `documentId`".
        m_registry.add("run_document_task", [](Call& call) {
            return call.args().record("request", [](const Json& value) {
                core::json::ObjectReader reader(value, nullptr, "");
                auto document = reader.string("documentId");
                auto task = reader.word("task", {"summarize", "ask", "translate"});
                return Json::array({document, task, core::json::opt(reader.opt_string("input"))});
            });
        });
        // The options are passed through as they came, with no check of their shape.
        m_registry.add("run_plugin_capability", [](Call& call) {
            auto plugin = call.args().text("pluginId");
            auto capability = call.args().text("capabilityId");
            auto input = call.args().text("input");
            return core::json::opt(call.args().optional_json("options"));
        });
    }
};

// One check serves refusals and successes alike, because the wording of a refusal is part of what
// the interface receives.
TEST_P(ArgumentReading, AnswersWithTheValueOrThePlainText) {
    register_readers();
    const auto& c = GetParam();
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.answer) << answer.value.dump();
}

// Builds the sentence shared by the refusals: invalid("limit", "search_conversations", "r") gives
// "invalid args `limit` for command `search_conversations`: r".
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// Several cases sit on a boundary. 4294967295 is 2^32 - 1 and passes as a limit, one more is
// refused; 18446744073709551615 is 2^64 - 1 and still fits a line number. A slash with 4095
// letters is 4096 bytes and passes, with 4096 letters it is 4097 and is refused. Null counts as
// absent for an optional argument and as a wrong type for a required one. The function at the end
// names each test after its case, so the names have to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Bridge, ArgumentReading,
    ::testing::Values(
        ArgumentCase{"MissingRequiredKey", "verify_model", Json::object(), false,
                     invalid("modelId", "verify_model",
                             "command verify_model missing required key modelId")},
        ArgumentCase{"SnakeCaseKeyIsNotRead",
                     "verify_model",
                     {{"model_id", "m"}},
                     false,
                     invalid("modelId", "verify_model",
                             "command verify_model missing required key modelId")},
        ArgumentCase{
            "ExtraKeysIgnored", "verify_model", {{"modelId", "m"}, {"other", 1}}, true, "m"},
        ArgumentCase{"PayloadNotAnObjectHasNoKeys", "verify_model", Json::array({"m"}), false,
                     invalid("modelId", "verify_model",
                             "command verify_model missing required key modelId")},
        ArgumentCase{
            "OptionalTextNullIsAbsent", "create_conversation", {{"title", nullptr}}, true, nullptr},
        ArgumentCase{"OptionalTextMissingIsAbsent", "create_conversation", Json::object(), true,
                     nullptr},
        ArgumentCase{"OptionalTextWrongType",
                     "create_conversation",
                     {{"title", 5}},
                     false,
                     invalid("title", "create_conversation",
                             "invalid type: integer `5`, expected a string")},
        ArgumentCase{
            "RequiredTextNullIsWrongType",
            "rename_conversation",
            {{"id", "c"}, {"title", nullptr}},
            false,
            invalid("title", "rename_conversation", "invalid type: null, expected a string")},
        ArgumentCase{"FirstRefusalInTableOrder", "rename_conversation", Json::object(), false,
                     invalid("id", "rename_conversation",
                             "command rename_conversation missing required key id")},
        ArgumentCase{
            "LimitNegative",
            "search_conversations",
            {{"query", "q"}, {"limit", -1}},
            false,
            invalid("limit", "search_conversations", "invalid value: integer `-1`, expected u32")},
        ArgumentCase{"LimitFraction",
                     "search_conversations",
                     {{"query", "q"}, {"limit", 1.5}},
                     false,
                     invalid("limit", "search_conversations",
                             "invalid type: floating point `1.5`, expected u32")},
        ArgumentCase{"LimitLargestU32",
                     "search_conversations",
                     {{"query", "q"}, {"limit", 4294967295u}},
                     true,
                     4294967295u},
        ArgumentCase{"LimitAboveU32",
                     "search_conversations",
                     {{"query", "q"}, {"limit", 4294967296u}},
                     false,
                     invalid("limit", "search_conversations",
                             "invalid value: integer `4294967296`, expected u32")},
        ArgumentCase{
            "LimitAsText",
            "search_conversations",
            {{"query", "q"}, {"limit", "5"}},
            false,
            invalid("limit", "search_conversations", "invalid type: string \"5\", expected u32")},
        ArgumentCase{"LineNumbersU64",
                     "agent_preview",
                     {{"path", "p"}, {"fromLine", 18446744073709551615u}, {"toLine", nullptr}},
                     true,
                     Json::array({18446744073709551615u, nullptr})},
        ArgumentCase{
            "LineNumberNegative",
            "agent_preview",
            {{"path", "p"}, {"toLine", -3}},
            false,
            invalid("toLine", "agent_preview", "invalid value: integer `-3`, expected u64")},
        ArgumentCase{"PathAtTheLimit",
                     "import_conversation",
                     {{"path", "/" + std::string(4095, 'p')}},
                     true,
                     4096},
        // Refused without repeating the path.
        ArgumentCase{"PathOverTheLimit",
                     "import_conversation",
                     {{"path", "/" + std::string(4096, 'p')}},
                     false,
                     invalid("path", "import_conversation", "the path is longer than 4096 bytes")},
        ArgumentCase{
            "PathNotText",
            "import_conversation",
            {{"path", 1}},
            false,
            invalid("path", "import_conversation", "invalid type: integer `1`, expected a string")},
        ArgumentCase{"BooleanAsText",
                     "agent_set_folder_enabled",
                     {{"grantId", "g"}, {"enabled", "true"}},
                     false,
                     invalid("enabled", "agent_set_folder_enabled",
                             "invalid type: string \"true\", expected a boolean")},
        ArgumentCase{"BooleanNull",
                     "agent_set_folder_enabled",
                     {{"grantId", "g"}, {"enabled", nullptr}},
                     false,
                     invalid("enabled", "agent_set_folder_enabled",
                             "invalid type: null, expected a boolean")},
        ArgumentCase{"Boolean",
                     "agent_set_folder_enabled",
                     {{"grantId", "g"}, {"enabled", false}},
                     true,
                     false},
        ArgumentCase{"OptionalBooleanAbsent", "start_runtime", {{"modelId", "m"}}, true, nullptr},
        ArgumentCase{"OptionalBooleanWrongType",
                     "start_runtime",
                     {{"modelId", "m"}, {"acceptRisk", 1}},
                     false,
                     invalid("acceptRisk", "start_runtime",
                             "invalid type: integer `1`, expected a boolean")},
        ArgumentCase{"WordAsText",
                     "plan_document_task",
                     {{"documentId", "d"}, {"task", "ask"}},
                     true,
                     "ask"},
        ArgumentCase{"WordAsUnitObject",
                     "plan_document_task",
                     {{"documentId", "d"}, {"task", {{"translate", nullptr}}}},
                     true,
                     "translate"},
        ArgumentCase{
            "WordOutsideList",
            "plan_document_task",
            {{"documentId", "d"}, {"task", "summarise"}},
            false,
            invalid(
                "task", "plan_document_task",
                "unknown variant `summarise`, expected one of `summarize`, `ask`, `translate`")},
        ArgumentCase{"WordWrongType",
                     "plan_document_task",
                     {{"documentId", "d"}, {"task", 3}},
                     false,
                     invalid("task", "plan_document_task",
                             "invalid type: integer `3`, expected a variant name")},
        ArgumentCase{"RecordWithoutOptionalField",
                     "run_document_task",
                     {{"request", {{"documentId", "d"}, {"task", "summarize"}}}},
                     true,
                     Json::array({"d", "summarize", nullptr})},
        ArgumentCase{"RecordMissingField",
                     "run_document_task",
                     {{"request", {{"task", "ask"}}}},
                     false,
                     invalid("request", "run_document_task", "missing field `documentId`")},
        ArgumentCase{"RecordNull",
                     "run_document_task",
                     {{"request", nullptr}},
                     false,
                     invalid("request", "run_document_task", "invalid type: null, expected a map")},
        ArgumentCase{"AnyJsonPassedUnchanged",
                     "run_plugin_capability",
                     {{"pluginId", "p"},
                      {"capabilityId", "c"},
                      {"input", ""},
                      {"options", {{"b", 1}, {"a", 2}}}},
                     true,
                     Json{{"b", 1}, {"a", 2}}}),
    [](const auto& info) { return info.param.name; });

// A payload of raw bytes has no keys, yet an optional argument is not treated as absent: it is
// refused just as a required one is. An empty run of bytes gets the same refusal.
TEST_F(BridgeTest, BytesPayloadIsRefusedForEveryKindOfArgument) {
    m_registry.add("create_conversation",
                   [](Call& call) { return core::json::opt(call.args().optional_text("title")); });
    m_registry.add("verify_model", [](Call& call) { return Json(call.args().text("modelId")); });
    auto optional = call("create_conversation", RawBytes{{1, 2, 3}});
    EXPECT_FALSE(optional.ok);
    EXPECT_EQ(optional.value, invalid("title", "create_conversation",
                                      "command create_conversation expected a value for key title "
                                      "but the IPC call used a bytes "
                                      "payload"));
    auto required = call("verify_model", RawBytes{});
    EXPECT_EQ(required.value,
              invalid("modelId", "verify_model",
                      "command verify_model expected a value for key modelId but the IPC call "
                      "used a bytes payload"));
}

TEST_F(BridgeTest, ImmediateCommandWithoutManagedStateIsRefusedBeforeItsBody) {
    std::atomic<int> body_ran{0};
    m_registry.add("agent_stop", [&](Call& call) {
        // The state is fetched first, so without it neither the arguments nor the counter below
        // are reached.
        auto& state = call.state<TestState>();
        auto grant = call.args().text("grantId");
        ++body_ran;
        return Json(++state.touched);
    });
    auto refused = call("agent_stop", Json{{"grantId", "g"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              "state not managed for field `state` on command `agent_stop`. You must "
              "call `.manage()` before using this command");
    // The sentence alone would not show that the body had stopped in time; the counter does.
    EXPECT_EQ(body_ran, 0);

    // The state is added while the bridge already exists, and the next call finds it.
    manage_state();
    // touched starts at 0 and is raised once, so the answer 1 comes from the managed object
    // itself.
    EXPECT_EQ(call("agent_stop", Json{{"grantId", "g"}}).value, 1);
    // State is taken before the arguments: a refusal of the arguments comes next.
    EXPECT_EQ(call("agent_stop", Json::object()).value,
              invalid("grantId", "agent_stop", "command agent_stop missing required key grantId"));
}

// For a background command the same lack of state is answered with an error record under the code
// "runtime", and not with the plain sentence an immediate command gives. The body reads its
// argument first, so the payload has to be valid for the state to be reached at all.
TEST_F(BridgeTest, BackgroundBodyWithoutStateEndsAbnormally) {
    m_registry.add("delete_model", [](Call& call) {
        auto model = call.args().text("modelId");
        return Json(call.state<TestState>().touched.load());
    });
    auto answer = call("delete_model", Json{{"modelId", "m"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "runtime");
    EXPECT_EQ(answer.value["message"],
              "runtime error: a background task ended unexpectedly: the application state is not "
              "managed");
}

// Three ways a thrown CoreError becomes a record. not_found gives its own code and puts "not
// found: " before the message. The input/output error about a full disk, number 28 on Linux, gets
// the code "disk_full". The third carries a code of its own, which replaces the one of its kind,
// and its message stays without a prefix.
TEST_F(BridgeTest, BodyFailuresAnswerTheCommandErrorRecord) {
    m_registry.add("delete_conversation",
                   [](Call&) -> Json { throw core::CoreError::not_found("conversation c-1"); });
    m_registry.add("save_text_file", [](Call&) -> Json {
        throw core::CoreError::io("No space left on device (os error 28)");
    });
    m_registry.add("start_voice_recording", [](Call&) -> Json {
        throw core::CoreError(core::ErrorKind::Unsupported, "no microphone",
                              "voice.no_input_device");
    });

    auto not_found = call("delete_conversation", Json::object());
    EXPECT_FALSE(not_found.ok);
    EXPECT_EQ(not_found.value.dump(),
              R"({"code":"not_found","message":"not found: conversation c-1"})");
    EXPECT_EQ(call("save_text_file", Json::object()).value["code"], "disk_full");
    EXPECT_EQ(call("start_voice_recording", Json::object()).value.dump(),
              R"({"code":"voice.no_input_device","message":"no microphone"})");
}

// An exception that is no CoreError must not end the worker or leave the interface without an
// answer. It becomes a "runtime" record with the exception's text at the end, and the second
// command shows that background work goes on.
TEST_F(BridgeTest, ThrowingBackgroundBodyAnswersRuntimeAndTheNextOneWorks) {
    m_registry.add("export_diagnostics", [](Call&) -> Json { throw std::runtime_error("boom"); });
    m_registry.add("check_for_update", [](Call&) { return Json{{"available", false}}; });

    auto failed = call("export_diagnostics", Json::object());
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(
        failed.value.dump(),
        R"({"code":"runtime","message":"runtime error: a background task ended unexpectedly: boom"})");
    auto next = call("check_for_update", Json::object());
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.value, (Json{{"available", false}}));
}

// An immediate body has no background task around it, so its message says "a command" where the
// other says "a background task". The exception has to be caught all the same, or it would leave
// through the caller of handle().
TEST_F(BridgeTest, ThrowingImmediateBodyIsAnsweredNotFatal) {
    m_registry.add("voice_level", [](Call&) -> Json { throw std::out_of_range("index"); });
    auto answer = call("voice_level", Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "runtime");
    EXPECT_EQ(answer.value["message"], "runtime error: a command ended unexpectedly: index");
}

// The byte 0xff does not occur in valid UTF-8. The body itself succeeds, and the failure comes
// when its result is turned into text, so the answer is a rejection with a plain string and not an
// error record.
TEST_F(BridgeTest, ResultThatIsNotValidJsonTextIsAPlainStringRejection) {
    m_registry.add("save_text_file", [](Call&) { return Json("/home/user/\xff.txt"); });
    auto answer = call("save_text_file", Json::object());
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string());
    EXPECT_NE(answer.value.get<std::string>().find("invalid UTF-8"), std::string::npos)
        << answer.value;
}

TEST_F(BridgeTest, BackgroundAnswersFollowBodyFinishWhileImmediateAnswersAtOnce) {
    // Holds the first body back until the test opens it, so the order of the answers does not
    // depend on timing.
    std::latch release_first(1);
    m_registry.add("plan_model_load", [&](Call& call) {
        auto model = call.args().text("modelId");
        release_first.wait();
        return Json(model);
    });
    m_registry.add("verify_model", [&](Call& call) {
        auto model = call.args().text("modelId");
        return Json(model);
    });
    m_registry.add("get_runtime_status", [](Call&) { return Json{{"state", "idle"}}; });

    auto answers = std::make_shared<Answers>();
    bridge().handle(make_request("plan_model_load", Json{{"modelId", "first"}}, answers));
    bridge().handle(make_request("verify_model", Json{{"modelId", "second"}}, answers));
    // The second request can be answered only if it does not queue behind the first, which is
    // still blocked at the latch.
    auto after_second = answers->wait_for(1);
    ASSERT_EQ(after_second.size(), 1u);
    EXPECT_EQ(after_second[0].value, "second");

    // The first body is still waiting; an immediate command is not held up.
    bridge().handle(make_request("get_runtime_status", Json::object(), answers));
    // now() is enough here, without waiting: an immediate command has been answered by the time
    // handle() returns.
    auto after_immediate = answers->now();
    ASSERT_EQ(after_immediate.size(), 2u);
    EXPECT_EQ(after_immediate[1].label, "get_runtime_status");

    // Has to come before the last wait, since the third answer is the one from the blocked body.
    release_first.count_down();
    auto all = answers->wait_for(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].value, "first");
    EXPECT_TRUE(all[2].ok);
}

TEST_F(BridgeTest, BackgroundBodiesThatWaitForEachOtherAllRun) {
    // A fixed small pool would starve here: every body waits until all of
    // them have started.
    constexpr int kCount = 24;
    std::latch all_started(kCount);
    m_registry.add("send_message", [&](Call& call) {
        auto id = call.args().text("conversationId");
        // Returns once 24 bodies have arrived. With a limit of 23 threads, the last body would not
        // start and the others would wait for it forever.
        all_started.arrive_and_wait();
        return Json(id);
    });
    auto answers = std::make_shared<Answers>();
    for (int i = 0; i < kCount; ++i) {
        bridge().handle(
            make_request("send_message", Json{{"conversationId", std::to_string(i)}}, answers));
    }
    // Answers may come in any order, so the test checks their number and success and not which
    // came first.
    auto all = answers->wait_for(kCount);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kCount));
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const Answer& a) { return a.ok; }));
}

TEST_F(BridgeTest, EachRequestIsAnsweredExactlyOnceFromManyThreads) {
    std::atomic<int> runs{0};
    m_registry.add("list_documents", [&](Call&) { return Json(++runs); });
    auto answers = std::make_shared<Answers>();
    constexpr int kPerThread = 50;
    // The bridge is built here, before the threads start, because bridge() creates it without a
    // lock.
    auto& shared_bridge = bridge();
    std::vector<std::thread> callers;
    callers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Labels such as "2/17" name the thread and the turn, so 200 requests for one
                // command can be told apart.
                shared_bridge.handle(make_request("list_documents", Json::object(), answers,
                                                  std::to_string(t) + "/" + std::to_string(i)));
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    m_bridge.reset();  // waits for every running body
    // Once the bridge is gone no body is running, so the list is complete and can be read without
    // waiting.
    auto all = answers->now();
    EXPECT_EQ(all.size(), 4u * kPerThread);
    std::set<std::string> labels;
    for (const auto& answer : all) {
        // The total alone could hide one request answered twice and another not at all; a repeated
        // label shows it.
        EXPECT_TRUE(labels.insert(answer.label).second) << "answered twice: " << answer.label;
    }
    // Four threads with 50 calls each make 200 runs, so no body ran twice for one request either.
    EXPECT_EQ(runs, 4 * kPerThread);
}

// The first answer wins, and the later reject is ignored without an error. A reply destroyed
// unanswered rejects on its own with the code "runtime", so a lost request does not leave its
// caller waiting. That makes two answers in all.
TEST(Reply, AnswersOnceAndRejectsWhenDropped) {
    auto answers = std::make_shared<Answers>();
    {
        Reply reply(std::make_unique<CapturingResponder>(answers, "once"));
        reply.resolve(Json(1));
        reply.reject(Json("late"));
        EXPECT_TRUE(reply.answered());
    }
    { Reply dropped(std::make_unique<CapturingResponder>(answers, "dropped")); }
    auto all = answers->now();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].ok);
    EXPECT_FALSE(all[1].ok);
    EXPECT_EQ(all[1].value["code"], "runtime");
}

TEST(Events, NamesAreTheSixTheInterfaceListensTo) {
    std::vector<std::string_view> names;
    for (auto event : all_events()) {
        names.push_back(event_name(event));
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"ai://chat", "documents://task",
                                                    "models://download", "models://import",
                                                    "speech-download", "agent-progress"}));
}

TEST(Events, EventsFromFourThreadsArriveInEachThreadsOrder) {
    auto sink = std::make_shared<CapturingSink>();
    AppHandle app(sink);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2500;
    std::vector<std::thread> emitters;
    emitters.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The handle is captured by value: each thread has its own copy, and the copies deliver to
        // the same sink.
        emitters.emplace_back([app, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Odd threads send chat events and even ones download events, so the name that
                // arrives can be checked against the thread in the payload.
                app.emit(t % 2 ? EventName::Chat : EventName::ModelDownload,
                         Json{{"thread", t}, {"seq", i}});
            }
        });
    }
    for (auto& emitter : emitters) {
        emitter.join();
    }
    auto events = sink->events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Holds the number expected next from each thread. Events of different threads may mix freely,
    // but within one thread 0, 1, 2 and so on must follow without a gap or a repeat.
    std::vector<int> next(kThreads, 0);
    for (const auto& [name, payload] : events) {
        int t = payload["thread"];
        EXPECT_EQ(name, t % 2 ? "ai://chat" : "models://download");
        // An assertion, so the first event out of order ends the test instead of being followed by
        // thousands of further failures.
        ASSERT_EQ(payload["seq"].get<int>(), next[t]) << "thread " << t;
        ++next[t];
    }
}

TEST(Events, PayloadWithBrokenTextStillArrives) {
    auto sink = std::make_shared<CapturingSink>();
    AppHandle app(sink);
    // The bytes e2 82 begin a character of three bytes whose last one is missing, as when a piece
    // of text is cut inside a character. The event has to arrive regardless; the test leaves open
    // what becomes of the broken text.
    app.emit(EventName::Chat, Json{{"kind", "token"}, {"text", "a\xe2\x82"}});
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["kind"], "token");
}

// A sink whose window is gone: every delivery fails.
class RefusingSink final : public EventSink {
public:
    // Without noexcept, unlike the capturing sink, so the exception can reach the emitter.
    void deliver(std::string_view, std::string_view) override {
        throw std::runtime_error("the window is closed");
    }
};

TEST(Events, AFailedDeliveryIsLoggedAndTheEmitterGoesOn) {
    // Has to exist before the events are sent, as it collects what is logged from here on.
    core::log::Capture capture;
    const EventEmitter emitter(std::make_shared<RefusingSink>());
    emitter.emit(EventName::AgentProgress, Json{{"step", 1}});
    emitter.emit(EventName::Chat, Json{{"kind", "done"}});
    const auto logged = capture.find("could not send an event");
    // Two entries for two events: the first failure neither stopped the second delivery nor
    // reached the caller.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].level, core::log::Level::Warn);
    EXPECT_EQ(logged[0].target, "sorvanel_desktop::events");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : logged[0].fields) fields.emplace_back(field.name, field.value);
    // The entry names the event as the interface knows it and carries the text of the sink's
    // exception, in this order.
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                          {"event", "agent-progress"}, {"error", "the window is closed"}}));
}

TEST(ManagedState, KeepsTheFirstValueOfEachType) {
    // No sink is needed, as this test sends no events.
    AppHandle app(nullptr);
    // try_state reports a missing value with a null pointer, while state throws, so a body that
    // cannot work without its state uses the second.
    EXPECT_EQ(app.try_state<TestState>(), nullptr);
    EXPECT_THROW(app.state<TestState>(), StateNotManaged);
    auto first = std::make_shared<TestState>();
    EXPECT_TRUE(app.manage(first));
    // The second value is refused and the first stays in place, so references handed out earlier
    // keep pointing at the managed object.
    EXPECT_FALSE(app.manage(std::make_shared<TestState>()));
    // Copies share their state, so the copy is the point here.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const AppHandle copy = app;
    EXPECT_EQ(&copy.state<TestState>(), first.get());
    // The lookup goes by type, so a managed TestState does not answer a request for int.
    EXPECT_EQ(app.try_state<int>(), nullptr);
}

// With a single worker the three jobs run one after another in the order they were submitted,
// which makes the exact order below a fair check. The jobs after the first have to queue and must
// not be refused.
TEST(WorkerPool, AtTheCapJobsWaitInsteadOfFailing) {
    WorkerPool pool(
        WorkerPool::Options{.max_threads = 1, .keep_alive = std::chrono::milliseconds(50)});
    std::mutex mutex;
    std::vector<int> order;
    std::latch done(3);
    for (int i = 0; i < 3; ++i) {
        pool.submit([&, i] {
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            done.count_down();
        });
    }
    done.wait();
    // At most one, not exactly one: the worker may already have ended after its 50 ms without
    // work.
    EXPECT_LE(pool.thread_count(), 1u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A keep-alive of 1 ms lets the pool shrink quickly. The loop polls until the last worker has gone
// and has no time limit of its own; the second job then has to start a new worker, or its latch
// would not open.
TEST(WorkerPool, IdleWorkersEndAndNewOnesStartOnDemand) {
    WorkerPool pool(
        WorkerPool::Options{.max_threads = 8, .keep_alive = std::chrono::milliseconds(1)});
    std::latch first(1);
    pool.submit([&] { first.count_down(); });
    first.wait();
    while (pool.thread_count() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::latch second(1);
    pool.submit([&] { second.count_down(); });
    second.wait();
}

TEST(WorkerPool, DestructionFinishesQueuedJobs) {
    // Declared outside the block so that it outlives the pool, whose jobs still count it up while
    // the destructor runs.
    std::atomic<int> ran{0};
    {
        // Two threads for twenty jobs, so most of them are likely still queued when the block
        // ends. The destructor has to run them before it returns and not drop them.
        WorkerPool pool(WorkerPool::Options{.max_threads = 2});
        for (int i = 0; i < 20; ++i) {
            pool.submit([&] { ++ran; });
        }
    }
    EXPECT_EQ(ran, 20);
}

}  // namespace
}  // namespace sorvanel::desktop::commands
