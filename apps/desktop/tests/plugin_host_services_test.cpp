/*
 * Tests the services that a plugin reaches through its host: key and value storage, inference, a
 * short log and the clipboard. The fixture supplies a database and a model runtime in a scratch
 * folder, and each test chooses the clipboard behind the services: none, a stub in memory, or a
 * handle to a shell. Failures arrive as CoreError and are compared by their display text, while a
 * log capture shows which events also went to the program's own log.
 */
#include "services/plugin_host_services.hpp"

#include "app/product.hpp"
#include "cli/context.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/shell/shell.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

using namespace sorvanel;
using namespace sorvanel::desktop;
using core::CoreError;
using plugin_host::PluginLogLevel;

// A clipboard in memory. Once failure is set, both calls throw a plain runtime_error, which the
// services have to turn into a CoreError, as display_of catches nothing else.
class StubClipboard : public host::WindowClipboard {
public:
    std::string read_text(std::optional<plugin_host::Deadline> deadline) override {
        // Noted before the failure check, so a read that throws has recorded its deadline too.
        last_deadline = deadline;
        if (failure) throw std::runtime_error(*failure);
        return text;
    }
    void write_text(const std::string& value, std::optional<plugin_host::Deadline>) override {
        if (failure) throw std::runtime_error(*failure);
        text = value;
    }
    std::string text;
    std::optional<std::string> failure;
    std::optional<plugin_host::Deadline> last_deadline;
};

class HostServicesTest : public ::testing::Test {
protected:
    // A null window stands for a console run, where there is no clipboard. Services made in one
    // test share the same store and runtime.
    std::shared_ptr<host::DesktopHostServices> make(std::shared_ptr<host::WindowClipboard> window) {
        return host::new_host_services(std::move(window), store, runtime);
    }
    // Returns "succeeded" when nothing is thrown, so a missing refusal shows up as a text
    // mismatch. Exceptions other than CoreError pass through and fail the test.
    std::string display_of(const std::function<void()>& f) {
        try {
            f();
            return "succeeded";
        } catch (const CoreError& e) {
            return e.display();
        }
    }

    // Declared first because the store and the runtime take their paths from it; members are also
    // destroyed in reverse, so it outlives the fixture's hold on both.
    test_support::ScratchFolder folder{"host-services"};
    std::shared_ptr<storage::Storage> store = storage::open(folder / "sorvanel.db");
    std::shared_ptr<llama::runtime::Runtime> runtime =
        llama::runtime::create_unprobed_runtime(folder / "models");
};

TEST_F(HostServicesTest, StorageIsNamespacedByPluginAndCountedInBytes) {
    const auto services = make(nullptr);
    EXPECT_EQ(services->storage_usage("notes"), 0u);
    EXPECT_EQ(services->storage_get("notes", "k"), std::nullopt);

    services->storage_set("notes", "k", "abc");
    // The key counts as well as the value: 1 byte for "k" and 3 for "abc".
    EXPECT_EQ(services->storage_usage("notes"), 4u);
    services->storage_set("notes", "k", "\xc3\xa4");  // replaces: one row, 1 + 2 bytes
    EXPECT_EQ(services->storage_usage("notes"), 3u);
    EXPECT_EQ(services->storage_get("notes", "k"), "\xc3\xa4");

    // The same key under another plugin is a separate entry: it neither replaces the value of
    // notes nor adds to its usage.
    services->storage_set("other", "k", "theirs");
    EXPECT_EQ(services->storage_get("notes", "k"), "\xc3\xa4");
    EXPECT_EQ(services->storage_get("other", "k"), "theirs");
    EXPECT_EQ(services->storage_usage("notes"), 3u);

    // Outside text reaches SQL only as bound values.
    const std::string hostile = "x' OR '1'='1";
    // Used as plugin id, key and value at once, so each place where outside text enters a
    // statement is tried.
    services->storage_set(hostile, hostile, hostile);
    EXPECT_EQ(services->storage_get(hostile, hostile), hostile);
    // Pasted into the query text, this key would turn the condition true for rows it does not
    // name. As a bound value it is just a key that notes never stored.
    EXPECT_EQ(services->storage_get("notes", hostile), std::nullopt);

    auto db = storage::lock(*store);
    auto rows = db->prepare(
        "SELECT COUNT(*), MIN(updated_at) FROM plugin_storage WHERE plugin_id = 'notes'");
    ASSERT_TRUE(rows.step());
    // Two writes to "k" left a single row, and the rows of the other plugins are not counted.
    EXPECT_EQ(rows.integer(0), 1);
    EXPECT_GT(rows.integer(1), 1'600'000'000);
}

TEST_F(HostServicesTest, InferenceRefusesADeadlineThatHasPassed) {
    const auto services = make(nullptr);
    core::log::Capture capture;
    // A deadline of now has already been reached by the time the service compares it, so no
    // waiting is needed.
    EXPECT_EQ(display_of([&] {
                  services->infer_before_deadline("demo", {"p", {}, {}, {}},
                                                  std::chrono::steady_clock::now());
              }),
              "runtime error: the plugin's time limit has passed");
    // The request is logged even though it was refused.
    EXPECT_EQ(capture.count(core::log::Level::Debug, "plugin requested inference"), 1u);
    // Without a model the runtime's own refusal comes back unchanged.
    const std::string without_deadline = display_of([&] {
        // No deadline is given here, so the time limit can't be the reason. Only the prefix is
        // checked, as the rest is the runtime's own wording.
        services->infer("demo", {"p", {}, {}, {}});
    });
    EXPECT_TRUE(without_deadline.starts_with("runtime error: ")) << without_deadline;
}

TEST_F(HostServicesTest, KeepsTheLastTwoHundredLogLinesOnOneLineEach) {
    const auto services = make(nullptr);
    core::log::Capture capture;
    services->log("notes.demo", PluginLogLevel::Warn, "slow");
    // The line break would let a plugin fake a line of another plugin. In the list it becomes a
    // space, so the forged part stays inside the real line.
    services->log("notes.demo", PluginLogLevel::Error, "broke\n[info] other: forged");
    // The program's log is searched with the line break still in the text: only the list flattens
    // it.
    const auto events = capture.find("broke\n[info] other: forged");
    ASSERT_EQ(events.size(), 1u);
    // The plugin's own level does not set the level of the event. An Error line is logged as Info,
    // and "error" travels as a field.
    EXPECT_EQ(events[0].level, core::log::Level::Info);
    EXPECT_EQ(events[0].target, host::kLogTarget);
    EXPECT_EQ(events[0].fields[1].value, "error");
    EXPECT_EQ(services->log_lines(),
              (std::vector<std::string>{"[warn] notes.demo: slow",
                                        "[error] notes.demo: broke [info] other: forged"}));

    // These are 199 lines, which with the two above makes 201. One line is over the limit, so
    // "slow" drops out and the "broke" line becomes the oldest.
    for (int i = 3; i <= 201; ++i)
        services->log("p", PluginLogLevel::Debug, "line " + std::to_string(i));
    const auto lines = services->log_lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "[error] notes.demo: broke [info] other: forged");
    EXPECT_EQ(lines.back(), "[debug] p: line 201");
}

TEST_F(HostServicesTest, TheLogListTakesLinesFromSeveralThreads) {
    const auto services = make(nullptr);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) services->log("p", PluginLogLevel::Info, "x");
        });
    // All threads must be joined before the list is read, and a thread still joinable when the
    // vector is destroyed would end the program.
    for (auto& thread : threads) thread.join();
    // 400 lines arrive and the last 200 stay, whatever order the threads run in. The lines are
    // identical because that order can't be predicted.
    EXPECT_EQ(services->log_lines().size(), 200u);
}

TEST_F(HostServicesTest, TheClipboardNeedsTheWindow) {
    // One capture spans the whole test, so the counts below add up: none after the console
    // refusals, then one each, and still one each after the failures.
    core::log::Capture capture;
    const auto console = make(nullptr);
    const std::string refusal =
        "unsupported: the clipboard is only available while the window is open";
    EXPECT_EQ(display_of([&] { console->clipboard_read("demo"); }), refusal);
    EXPECT_EQ(display_of([&] { console->clipboard_write_before_deadline("demo", "x", {}); }),
              refusal);
    // Nothing was read or replaced, so nothing says it was.
    EXPECT_EQ(capture.count(core::log::Level::Info, "plugin read the clipboard"), 0u);
    EXPECT_EQ(capture.count(core::log::Level::Info, "plugin replaced the clipboard"), 0u);

    auto clipboard = std::make_shared<StubClipboard>();
    const auto window = make(clipboard);
    window->clipboard_write("demo", "copied");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    EXPECT_EQ(window->clipboard_read_before_deadline("demo", deadline), "copied");
    EXPECT_EQ(capture.count(core::log::Level::Info, "plugin read the clipboard"), 1u);
    EXPECT_EQ(capture.count(core::log::Level::Info, "plugin replaced the clipboard"), 1u);
    // The deadline reaches the clipboard unchanged, so it is the clipboard that must keep to it.
    EXPECT_EQ(clipboard->last_deadline, deadline);
    // From here the stub fails both ways. The services put the attempted action before its
    // message, and log a read or a replacement only when it has succeeded.
    clipboard->failure = "no owner";
    EXPECT_EQ(display_of([&] { window->clipboard_read("demo"); }),
              "io error: cannot read the clipboard: no owner");
    EXPECT_EQ(display_of([&] { window->clipboard_write("demo", "x"); }),
              "io error: cannot write the clipboard: no owner");
    EXPECT_EQ(capture.count(core::log::Level::Info, "plugin read the clipboard"), 1u);
    EXPECT_EQ(capture.count(core::log::Level::Info, "plugin replaced the clipboard"), 1u);
}

TEST_F(HostServicesTest, AClosedWindowAnswersAtOnce) {
    // A handle of no shell drops what it is handed, as a closing window does.
    const auto services = make(host::shell_clipboard(shell::ShellHandle{}));
    // This read has no deadline, so only the dropped task can end its wait.
    EXPECT_EQ(display_of([&] { services->clipboard_read("demo"); }),
              "io error: cannot read the clipboard: the window closed before it answered");
    // The deadline is 30 seconds away, and the message names the closed window instead of the time
    // limit.
    EXPECT_EQ(display_of([&] {
                  services->clipboard_write_before_deadline(
                      "demo", "x", std::chrono::steady_clock::now() + std::chrono::seconds(30));
              }),
              "io error: cannot write the clipboard: the window closed before it answered");
}

TEST_F(HostServicesTest, AWindowThatDoesNotAnswerIsWaitedForUntilTheDeadlineOnly) {
    // Creating the shell needs a display, so a machine without one skips the test instead of
    // failing it.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // A shell whose loop never runs takes the task and never answers.
    const auto window = shell::Shell::create(product::app_context(), shell::ShellOptions{});
    // The shell stays alive to the end of the test. A handle whose shell was gone could give the
    // closed-window answer instead.
    const auto services = make(host::shell_clipboard(window->handle()));
    EXPECT_EQ(display_of([&] {
                  // 50 milliseconds keep the test short. Without a deadline this read would have
                  // nothing to end it, since the loop never runs.
                  services->clipboard_read_before_deadline(
                      "demo", std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
              }),
              "io error: cannot read the clipboard: the window did not answer before the "
              "plugin's time limit");
}

TEST_F(HostServicesTest, AConsoleRunHasHostServicesWithoutAClipboard) {
    cli::GlobalOptions options;
    // Keeps the data of the console context inside the scratch folder.
    options.data_dir = folder / "data";
    const auto context = cli::build_context(options, cli::Console{});
    const auto& services = context->plugin_runner.services;
    // Stops the test on null, because the services are used right below.
    ASSERT_TRUE(services);
    EXPECT_EQ(display_of([&] { services->clipboard_read("demo"); }),
              "unsupported: the clipboard is only available while the window is open");
    // Only the clipboard is missing in a console run; storage works as it does with a window.
    services->storage_set("demo", "k", "v");
    EXPECT_EQ(services->storage_get("demo", "k"), "v");
}

}  // namespace
