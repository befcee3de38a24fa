// Drills: the real program is killed with SIGKILL, as `kill -9` does, in the
// middle of work a user started (a streamed answer, a model download, an
// import, a plug-in install, a document task) and is started again on the
// same data folder. After each, the database passes its integrity check, all
// the user had before is there, nothing the killed run started is still
// running, and the interrupted work can be done again to its end. Answers,
// downloads and plug-in installs are started in the window, so those drills
// drive it under the display server; the import and the document task run
// in console mode. Hostile plug-ins, last, are run from the console and from
// the window: each ends its own run with its own cause, and the program,
// its memory and the next plug-in's run are as before.

#include "fake_hub.hpp"
#include "window_journey_harness.hpp"

#include "sorvanel/core/sanitizer.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/process_facts.hpp"
#include "sorvanel/plugins/registry.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/database.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/process_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvanel::desktop::testing {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using test_support::ProcessEntry;
using namespace std::chrono_literals;

// What the user had before the drill: an earlier conversation, an installed
// model and a changed setting.
struct UserData {
    core::Conversation conversation;
    std::vector<core::Message> messages;
};

UserData seed_user_data(const DataLayout& layout) {
    paths::create_data_dirs(layout);
    install_tiny_model(layout.models, "tiny");
    const auto store = storage::open(layout.database);
    core::AppSettings settings = storage::load_settings(*store);
    settings.theme = core::Theme::Dark;
    settings.onboarding_completed = true;
    settings.threads_override = 2;
    // The drills load the model themselves, at the moment they choose.
    settings.auto_load_last_model = false;
    storage::save_settings(*store, settings);
    UserData data;
    data.conversation = storage::create_conversation(*store, "Trip to Köln");
    storage::append_message(*store, data.conversation.id, core::Role::User,
                            "When does the last train leave?");
    storage::append_message(*store, data.conversation.id, core::Role::Assistant,
                            "At 23:12 from platform 4.");
    data.messages = storage::list_messages(*store, data.conversation.id);
    return data;
}

// After the restart: the database is sound and holds all the user had.
void expect_user_data_kept(const DataLayout& layout, const UserData& before) {
    EXPECT_EQ(integrity_check(layout.database), "ok");
    const auto store = storage::open(layout.database);
    EXPECT_EQ(storage::get_conversation(*store, before.conversation.id).title,
              before.conversation.title);
    EXPECT_EQ(storage::list_messages(*store, before.conversation.id), before.messages);
    EXPECT_EQ(storage::load_settings(*store).theme, core::Theme::Dark);
    EXPECT_NO_THROW((void)models::store::get_installed_model(layout.models, "tiny"));
}

// A started program, killed and reaped when a failed check ends the test early.
class Running {
public:
    explicit Running(pid_t pid) : m_pid(pid) {}
    ~Running() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid() const { return m_pid; }
    // The caller reaps it from now on.
    pid_t release() { return std::exchange(m_pid, -1); }

private:
    pid_t m_pid;
};

// How a kill went: what the program had started, and which of those still
// ran once the processes tied to it had had time to notice.
struct Killed {
    std::vector<ProcessEntry> started;
    std::vector<ProcessEntry> left;
};

// SIGKILL to the program alone (its children get no signal from us), then
// up to 15 s for what it started to end by itself.
Killed kill_program(Running& program) {
    Killed out;
    out.started = test_support::descendants(program.pid());
    const pid_t pid = program.release();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto until = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        out.left.clear();
        for (const auto& p : out.started)
            if (test_support::still_running(p)) out.left.push_back(p);
        if (out.left.empty() || std::chrono::steady_clock::now() > until) return out;
        std::this_thread::sleep_for(100ms);
    }
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program in console mode on `data`, its output into `log`, left running.
pid_t start_console(const fs::path& data, std::vector<std::string> args,
                    const std::vector<std::string>& env, const fs::path& log) {
    args.insert(args.begin(), {"--data-dir", data.string()});
    return start_logged(SORVANEL_BINARY, args, env, log);
}

struct ConsoleRun {
    int status = -1;
    std::string output;
};

ConsoleRun run_console(const fs::path& data, std::vector<std::string> args,
                       const std::vector<std::string>& env, const fs::path& log) {
    const pid_t pid = start_console(data, std::move(args), env, log);
    ConsoleRun run;
    run.status = WindowJourney::wait(pid, 120s);
    run.output = read_text(log);
    return run;
}

std::vector<fs::path> staging_copies(const fs::path& models) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(models))
        if (entry.path().filename().string().ends_with(".gguf.importing"))
            out.push_back(entry.path());
    return out;
}

TEST(Drills, AnAnswerKilledWhileStreamingLeavesTheConversationToContinue) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    WindowJourney journey("drill-chat");
    const UserData before = seed_user_data(journey.layout());
    test_support::ScratchFolder scratch("drill-chat");
    // The answer stops after its first piece until long after the kill.
    const fs::path server = test_support::place_fake_llama_server(
        scratch.path(), {{"reply", {"Once", " upon", " a", " time"}},
                         {"stall_after_pieces", 1},
                         {"stall_ms", 120000}});
    journey.add_env("SORVANEL_LLAMA_SERVER=" + server.string());

    Running program(journey.start("drill-chat"));
    ASSERT_TRUE(journey.wait_for_step("drill-chat", "answer-streams"))
        << journey.report("drill-chat").text();
    const Killed killed = kill_program(program);
    EXPECT_TRUE(any_runs(killed.started, server.string())) << describe(killed.started);
    EXPECT_TRUE(killed.left.empty()) << "still running after the kill:\n" << describe(killed.left);
    const std::string conversation =
        journey.report("drill-chat").value("answer-streams")["conversation_id"];

    // The next start: the question is kept without a half answer, and the
    // conversation takes the next message.
    std::ofstream(server.string() + ".scenario.json") << R"({"reply":["The"," end."]})";
    journey.set_values({{"conversation", conversation}});
    const JourneyReport again = journey.run("drill-chat-again");
    ASSERT_TRUE(again.passed()) << again.text();
    const Json kept = again.value("conversation-kept")["messages"];
    ASSERT_EQ(kept.size(), 1u) << kept;
    EXPECT_EQ(kept[0]["role"], "user");
    EXPECT_EQ(kept[0]["content"], "Tell me a long story.");
    EXPECT_EQ(again.value("chat-continues")["answer"], "The end.");
    expect_user_data_kept(journey.layout(), before);
    const auto store = storage::open(journey.layout().database);
    const auto messages = storage::list_messages(*store, conversation);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].content, "Please go on.");
    EXPECT_EQ(messages[2].role, core::Role::Assistant);
}

TEST(Drills, ADownloadKilledHalfWayResumesToAVerifiedModel) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    WindowJourney journey("drill-download");
    const UserData before = seed_user_data(journey.layout());
    test_support::ScratchFolder scratch("drill-hub");
    test_support::FakeHub hub(scratch.path());
    // The tiny model padded to 24 MiB: the link's header probe reads the
    // first 16 MiB, and the download stops at 20 MiB.
    const fs::path model = scratch.path() / "Tiny.Q8_0.gguf";
    fs::copy_file(test_support::tiny_model(), model);
    constexpr std::uint64_t kSize = std::uint64_t{24} << 20;
    constexpr std::uint64_t kStall = std::uint64_t{20} << 20;
    fs::resize_file(model, kSize);
    const std::string commit = "89abcdef0123456789abcdef0123456789abcdef";
    const std::string file = "/Org/repo/resolve/" + commit + "/Tiny.Q8_0.gguf";
    hub.serve_file(file, model);
    hub.serve("/api/models/Org/repo/revision/main", R"({"sha":")" + commit + R"("})");
    hub.serve("/api/models/Org/repo/tree/" + commit,
              R"([{"path":"Tiny.Q8_0.gguf","lfs":{"oid":")" + models::download::sha256_file(model) +
                  R"(","size":)" + std::to_string(kSize) + "}}]");
    // The probe and the download's first request; the download gets 20 MiB,
    // then nothing until the kill.
    hub.fault(file, {.kind = test_support::HubFault::Kind::StallAt,
                     .at = kStall,
                     .status = 0,
                     .location = "",
                     .pause = {},
                     .times = 2});
    journey.add_env("SORVANEL_TEST_HUB_BASE=" + hub.url(""));
    journey.add_env("SORVANEL_TEST_CA_FILE=" + hub.ca_file().string());
    journey.set_values({{"link", hub.url("/Org/repo/blob/main/Tiny.Q8_0.gguf")}});

    Running program(journey.start("drill-download"));
    ASSERT_TRUE(journey.wait_for_step("drill-download", "download-starts"))
        << journey.report("drill-download").text();
    const std::string id = journey.report("drill-download").value("download-starts")["model_id"];
    const fs::path partial = models::download::partial_path(
        models::store::model_path_for_id(journey.layout().models, id));
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            return fs::file_size(partial, ec) >= kStall && !ec;
        },
        30s))
        << partial;
    const Killed killed = kill_program(program);
    const std::uint64_t kept = fs::file_size(partial);
    EXPECT_TRUE(killed.left.empty()) << "still running after the kill:\n" << describe(killed.left);

    // The next start offers the partial file and continues it from where it stopped.
    journey.set_values({{"link", hub.url("/Org/repo/blob/main/Tiny.Q8_0.gguf")}, {"model", id}});
    const JourneyReport again = journey.run("drill-download-again");
    ASSERT_TRUE(again.passed()) << again.text();
    EXPECT_EQ(again.value("partial-kept")["received_bytes"], kept);
    EXPECT_EQ(again.value("download-completes")["model_id"], id);
    const auto requests = hub.journal();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, file);
    EXPECT_EQ(requests.back().range.value_or(""), "bytes=" + std::to_string(kept) + "-");
    const auto installed = models::store::get_installed_model(journey.layout().models, id);
    EXPECT_TRUE(installed.verified);
    EXPECT_FALSE(fs::exists(partial));
    expect_user_data_kept(journey.layout(), before);
}

TEST(Drills, AnImportKilledWhileCopyingIsClearedAndSucceedsAgain) {
    test_support::ScratchFolder scratch("drill-import");
    const fs::path data = scratch.path() / "data";
    const DataLayout layout = paths::data_layout(data);
    const UserData before = seed_user_data(layout);
    // The tiny model followed by a 1 GiB hole: the copy takes long enough to
    // be caught in the middle, and the disk holds little of it.
    const fs::path source = scratch.path() / "Big.gguf";
    fs::copy_file(test_support::tiny_model(), source);
    constexpr std::uintmax_t kSize = std::uintmax_t{1} << 30;
    fs::resize_file(source, kSize);

    Running program(
        start_console(data, {"model", "import", source.string()}, {}, scratch.path() / "1.log"));
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& copy : staging_copies(layout.models)) {
                std::error_code ec;
                const auto size = fs::file_size(copy, ec);
                if (!ec && size > 0 && size < kSize) return true;
            }
            return false;
        },
        60s))
        << read_text(scratch.path() / "1.log");
    const Killed killed = kill_program(program);
    EXPECT_TRUE(killed.left.empty()) << "still running after the kill:\n" << describe(killed.left);

    // The next start clears the unfinished copy; the import then succeeds.
    const ConsoleRun list = run_console(data, {"model", "list"}, {}, scratch.path() / "2.log");
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_TRUE(staging_copies(layout.models).empty());
    expect_user_data_kept(layout, before);
    const ConsoleRun import =
        run_console(data, {"model", "import", source.string()}, {}, scratch.path() / "3.log");
    ASSERT_EQ(import.status, 0) << import.output;
    EXPECT_NE(import.output.find("imported as imported-big"), std::string::npos) << import.output;
    const auto installed = models::store::get_installed_model(layout.models, "imported-big");
    EXPECT_EQ(fs::file_size(installed.path), kSize);
}

TEST(Drills, ADocumentTaskKilledMidAnswerLeavesNoServerAndRunsAgain) {
    test_support::ScratchFolder scratch("drill-document");
    const fs::path data = scratch.path() / "data";
    const DataLayout layout = paths::data_layout(data);
    const UserData before = seed_user_data(layout);
    const fs::path server = test_support::place_fake_llama_server(
        scratch.path() / "server",
        {{"reply", {"A", " summary"}}, {"stall_after_pieces", 1}, {"stall_ms", 120000}});
    const std::vector<std::string> env{"SORVANEL_LLAMA_SERVER=" + server.string()};
    const std::vector<std::string> task{"--model", "tiny", "document", "summarize",
                                        test_support::document_fixture("text.pdf").string()};

    Running program(start_console(data, task, env, scratch.path() / "1.log"));
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& entry : test_support::fake_journal(server))
                if (entry.value("path", "") == "/v1/chat/completions") return true;
            return false;
        },
        60s))
        << read_text(scratch.path() / "1.log");
    const Killed killed = kill_program(program);
    EXPECT_TRUE(any_runs(killed.started, server.string())) << describe(killed.started);
    EXPECT_TRUE(killed.left.empty()) << "still running after the kill:\n" << describe(killed.left);

    std::ofstream(server.string() + ".scenario.json") << R"({"reply":["A short summary."]})";
    const ConsoleRun again = run_console(data, task, env, scratch.path() / "2.log");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("A short summary."), std::string::npos) << again.output;
    expect_user_data_kept(layout, before);
    // Neither run left a record of a server: the killed run's went at the
    // next start, the second run's when it ended.
    const fs::path backends = layout.root / "backends";
    EXPECT_TRUE(!fs::exists(backends) || fs::is_empty(backends));
}

// Every file below `folder` with its content, by path relative to it.
std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_text(e.path());
    return out;
}

std::vector<std::string> transient_folders(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".staging-") || name.starts_with(".previous-") ||
            name.starts_with(".removing-"))
            out.push_back(name);
    }
    return out;
}

TEST(Drills, APluginInstallKilledWhileCopyingLeavesItAbsentOrWholeAndInstallsAgain) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    WindowJourney journey("drill-plugin");
    const UserData before = seed_user_data(journey.layout());
    test_support::ScratchFolder scratch("drill-plugin");
    // The echo plug-in with 48 MiB of data files beside it, of bytes no copy
    // can skip, so the copy is long enough to be caught.
    const fs::path package = write_echo_plugin(scratch.path() / "package", "drill.echo");
    std::mt19937_64 random(7);
    std::string block(std::size_t{128} * 1024, '\0');
    for (int i = 0; i < 384; ++i) {
        for (char& c : block) c = static_cast<char>(random());
        plugins::fixture::write_file(package / "data" / (std::to_string(i) + ".bin"), block);
    }
    journey.answer_dialogs(Json::array({package.string()}));

    const fs::path installed = journey.layout().plugins;
    Running program(journey.start("drill-plugin"));
    const bool caught = wait_until(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(installed, ec))
                if (e.path().filename().string().starts_with(".staging-")) return true;
            return false;
        },
        120s);
    const Killed killed = kill_program(program);
    ASSERT_TRUE(caught) << journey.report("drill-plugin").text();
    EXPECT_TRUE(killed.left.empty()) << "still running after the kill:\n" << describe(killed.left);

    // The next start repairs the plugins folder: the plug-in is absent or whole.
    const JourneyReport kept = journey.run("drill-plugin-kept");
    ASSERT_TRUE(kept.passed()) << kept.text();
    EXPECT_TRUE(transient_folders(installed).empty());
    const Json listed = kept.value("plugins-kept")["plugins"];
    if (listed.empty()) {
        EXPECT_FALSE(fs::exists(installed / "drill.echo"));
    } else {
        EXPECT_EQ(listed, Json::parse(R"([{"id":"drill.echo","version":"1.0.0"}])"));
        EXPECT_EQ(files_below(installed / "drill.echo"), files_below(package));
    }
    expect_user_data_kept(journey.layout(), before);

    // The same package then installs again and runs.
    journey.set_values({{"plugin", "drill.echo"}});
    journey.answer_dialogs(Json::array({package.string()}));
    const JourneyReport again = journey.run("drill-plugin-again");
    ASSERT_TRUE(again.passed()) << again.text();
    EXPECT_EQ(again.value("plugin-runs")["output"], "echo: after the kill");
    EXPECT_TRUE(transient_folders(installed).empty());
    EXPECT_EQ(files_below(installed / "drill.echo"), files_below(package));
    const auto registry = plugins::registry::open_registry(installed, plugins::kHostApiVersion);
    EXPECT_TRUE(plugins::registry::get_plugin(*registry, "drill.echo").enabled);
}

// A module whose one function, [] -> [], is exported as "echo", the
// capability the echo package declares, with `locals` (count, type)
// declared and `code` (ending with the body's own end) as its body.
std::string echo_export_module(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& locals,
                               const std::string& code) {
    const auto leb = [](std::uint64_t value) {
        std::string out;
        do {
            out.push_back(static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
            value >>= 7;
        } while (value != 0);
        return out;
    };
    std::string body = leb(locals.size());
    for (const auto& [count, type] : locals) body += leb(count) + static_cast<char>(type);
    body += code;
    const std::string code_section = std::string(1, '\x01') + leb(body.size()) + body;
    return std::string("\0asm\x01\0\0\0", 8) + std::string("\x01\x04\x01\x60\x00\x00", 6) +
           std::string("\x03\x02\x01\x00", 4) +
           std::string(
               "\x07\x08\x01\x04"
               "echo"
               "\x00\x00",
               10) +
           "\x0a" + leb(code_section.size()) + code_section;
}

// Modules that once took the whole program down, cost it gigabytes or ran
// until their time-out, each with the cause its run must end with.
struct HostilePlugin {
    const char* id;
    std::string module;
    const char* cause;
};

std::vector<HostilePlugin> hostile_plugins() {
    std::string deep;
    for (int i = 0; i < 50'000; ++i) deep += "\x02\x40";
    deep.append(50'001, '\x0b');
    return {
        {"drill.deep", echo_export_module({}, deep),
         "nests blocks deeper than the limit of 10,000 levels"},
        {"drill.locals", echo_export_module({{50'000'000, 0x7e}}, "\x0b"),
         "declares more than the limit of 50,000 locals"},
        {"drill.nops", echo_export_module({}, std::string(16u << 20, '\x01') + "\x0b"),
         "bytes of code, more than the limit of 8,388,608 bytes"},
        {"drill.loop", echo_export_module({}, std::string("\x03\x40\x0c\x00\x0b\x0b", 6)),
         "ran past its time-out of 15000 ms"},
    };
}

// The echo package with its module swapped for `plugin`'s.
fs::path write_hostile_plugin(const fs::path& folder, const HostilePlugin& plugin) {
    write_echo_plugin(folder, plugin.id);
    plugins::fixture::write_file(folder / "plugin.wasm", plugin.module);
    return folder;
}

// A liveness bound, not a speed goal: a run's 15 s time-out, the second the
// run may take past it, and room for the program's own start on a busy
// machine.
constexpr auto kRunBound = 15s + 1s + 10s;

TEST(Drills, HostilePluginsRunFromTheConsoleEndWithTheirOwnErrorAndTheNextPluginRuns) {
    test_support::ScratchFolder scratch("drill-hostile-console");
    const fs::path data = scratch.path() / "data";
    const fs::path log = scratch.path() / "console.log";
    const auto console = [&](std::vector<std::string> args,
                             const std::vector<std::string>& env = {}) {
        return run_console(data, std::move(args), env, log);
    };
    const auto install = [&](const fs::path& package, const std::string& id) {
        const ConsoleRun installed = console({"plugin", "install", package.string()});
        ASSERT_EQ(installed.status, 0) << installed.output;
        const ConsoleRun enabled = console({"plugin", "enable", id});
        ASSERT_EQ(enabled.status, 0) << enabled.output;
    };
    const auto timed_run = [&](const std::string& id, const std::vector<std::string>& env = {}) {
        const auto started = std::chrono::steady_clock::now();
        ConsoleRun run = console({"plugin", "run", id, "echo", "text"}, env);
        EXPECT_LT(std::chrono::steady_clock::now() - started, kRunBound) << id;
        return run;
    };
    install(write_echo_plugin(scratch.path() / "echo", "drill.echo"), "drill.echo");

    for (const HostilePlugin& plugin : hostile_plugins()) {
        SCOPED_TRACE(plugin.id);
        install(write_hostile_plugin(scratch.path() / plugin.id, plugin), plugin.id);
        const ConsoleRun refused = timed_run(plugin.id);
        EXPECT_EQ(refused.status, 1) << refused.output;
        EXPECT_NE(refused.output.find(plugin.cause), std::string::npos) << refused.output;
        const ConsoleRun echoed = timed_run("drill.echo");
        EXPECT_EQ(echoed.status, 0) << echoed.output;
        EXPECT_NE(echoed.output.find("echo: text"), std::string::npos) << echoed.output;
    }

    // A worker that dies by a signal, as one whose interpreter crashed does.
    const fs::path crashing = scratch.path() / "crashing-worker";
    plugins::fixture::write_file(crashing, "#!/bin/sh\nkill -SEGV $$\n");
    fs::permissions(crashing, fs::perms::owner_all);
    const ConsoleRun crashed =
        timed_run("drill.echo", {"SORVANEL_PLUGIN_WORKER=" + crashing.string()});
    EXPECT_EQ(crashed.status, 1) << crashed.output;
    EXPECT_NE(crashed.output.find("the plug-in stopped unexpectedly"), std::string::npos)
        << crashed.output;
    const ConsoleRun after = timed_run("drill.echo");
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_NE(after.output.find("echo: text"), std::string::npos) << after.output;
}

TEST(Drills, HostilePluginsRunFromTheWindowEndWithTheirCauseAndLeaveTheProgramsMemory) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    test_support::ScratchFolder scratch("drill-hostile");
    const std::vector<HostilePlugin> hostile = hostile_plugins();
    Json ids = Json::array();
    Json dialogs = Json::array({write_echo_plugin(scratch.path() / "echo", "drill.echo").string()});
    for (const HostilePlugin& plugin : hostile) {
        ids.push_back(plugin.id);
        dialogs.push_back(write_hostile_plugin(scratch.path() / plugin.id, plugin).string());
    }

    WindowJourney journey("drill-plugin-hostile");
    journey.set_values({{"hostile", ids}, {"plugin", "drill.echo"}});
    journey.answer_dialogs(dialogs);
    const std::string script = "drill-plugin-hostile";
    const pid_t pid = journey.start(script);
    Running program(pid);
    const auto resident_at = [&](const std::string& step) -> std::optional<std::uint64_t> {
        if (!journey.wait_for_step(script, step)) return std::nullopt;
        return platform::process_resident_bytes(static_cast<std::uint32_t>(pid));
    };
    // After a first run, so that what any run needs once is counted before.
    const std::optional<std::uint64_t> warmed = resident_at("echo-warms");
    // The allocator may keep a large run's freed buffers for a while (a
    // 16 MiB module passes through the program twice on its way to the
    // worker: about 33 MB measured), so the reading after is the lowest of
    // those taken while the last step holds the window open, and the slack
    // allows for those two buffers. What a module does inside its worker
    // (gigabytes of locals, memory growth) never reaches this process.
    std::optional<std::uint64_t> after = resident_at("echo-runs");
    for (int i = 0; i < 16 && after; ++i) {
        std::this_thread::sleep_for(250ms);
        if (const auto now = platform::process_resident_bytes(static_cast<std::uint32_t>(pid)))
            after = std::min(*after, *now);
    }
    const int status = WindowJourney::wait(program.release(), 240s);
    const JourneyReport report = journey.report(script);
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(status, 0) << report.text();
    ASSERT_TRUE(warmed && after) << report.text();
    std::printf(
        "the program's resident memory: %llu bytes after the first run, %llu after the "
        "hostile ones\n",
        static_cast<unsigned long long>(*warmed), static_cast<unsigned long long>(*after));
    constexpr std::int64_t kSlack = std::int64_t{20 + 2 * 16} * 1024 * 1024;
    const std::int64_t change =
        static_cast<std::int64_t>(*after) - static_cast<std::int64_t>(*warmed);
    // A sanitizer's allocator holds freed memory back in a quarantine of its
    // own (256 MiB by default), so there the figure says nothing of ours.
    if (!core::kUnderSanitizer) {
        EXPECT_LE(std::abs(change), kSlack)
            << "resident " << *warmed << " bytes after the first run, " << *after
            << " after the hostile ones";
    }

    for (const HostilePlugin& plugin : hostile) {
        SCOPED_TRACE(plugin.id);
        const Json run = report.value(std::string(plugin.id) + "-run-fails");
        ASSERT_TRUE(run.is_object()) << report.text();
        const std::string error = run.value("error", "");
        EXPECT_NE(error.find("The plugin could not be processed."), std::string::npos) << error;
        EXPECT_NE(error.find(plugin.cause), std::string::npos) << error;
        EXPECT_LT(std::chrono::milliseconds(run.value("ms", 0)), kRunBound);
    }
    EXPECT_EQ(report.value("echo-warms")["output"], "echo: before the hostile ones");
    EXPECT_EQ(report.value("echo-runs")["output"], "echo: after the hostile ones");
}

}  // namespace
}  // namespace sorvanel::desktop::testing
