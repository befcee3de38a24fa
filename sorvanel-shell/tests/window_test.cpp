// Opens the real window on the test page and lets the page drive the
// transport; the page reports what it saw through a last command.

#include "test_page.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/shell/shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace json = sorvanel::core::json;
using json::Json;
using namespace sorvanel::shell;

namespace {

// Emitted by one thread and counted by the page. The batching check takes a tenth of it, so 10000
// events must arrive in fewer than 1000 calls.
constexpr int kEvents = 10000;

// NOLINTNEXTLINE(bugprone-exception-escape): a test record; a throw fails the test.
struct Observed {
    // Stays null until the page sends `test_report`, which is how the test tells a silent page
    // from a wrong answer.
    Json report;
    std::vector<std::string> opened_urls;
    std::vector<std::string> refused_navigations;
    // Kept as "op:title", so an ask titled T is stored as "dialog.ask:T"; a missing title leaves
    // nothing after the colon.
    std::vector<std::string> dialogs;
    int width = 0, height = 0;
};

// Runs the window, with a safety net so a broken page cannot hang the suite.
void run_at_most(Shell& shell, std::chrono::seconds limit) {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(done_mutex);
        // The predicate is checked before sleeping, so a run that finished early is not missed.
        // The wait gives false only when the limit passes with `done` still unset, and only then
        // is the shell told to quit, from this thread.
        if (!done_cv.wait_for(lock, limit, [&] { return done; })) shell.quit();
    });
    shell.run();
    {
        // Set under the mutex, or the watchdog could check `done`, miss the change and the
        // notification, and sleep out the whole limit.
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_cv.notify_all();
    // The watchdog refers to this function's locals and to the shell, so it has to end before the
    // function returns.
    watchdog.join();
}

}  // namespace

TEST(Window, PageDrivesTheTransport) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // The process id keeps test processes running at the same time out of each other's folders.
    const auto data = std::filesystem::temp_directory_path() /
                      ("sorvanel-shell-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(data);

    auto shell = Shell::create(sorvanel::shell::test_page::test_context(),
                               ShellOptions{(data / "web").string(), (data / "cache").string()});
    Observed seen;
    // Declared out here, not in the handler that starts it, so the test can join it once the
    // window has closed.
    std::thread emitter;
    Shell* s = shell.get();

    TestHooks hooks;
    hooks.open_url = [&](const std::string& url) { seen.opened_urls.push_back(url); };
    hooks.dialog = [&](std::string_view op, const Json& options) -> Json {
        seen.dialogs.push_back(std::string(op) + ":" + options.value("title", std::string()));
        if (op == "dialog.ask") return true;
        return "/tmp/picked.gguf";
    };
    // A refused navigation is what ends a good run. The page therefore has to send its report
    // before it tries to leave; otherwise the loop could stop with `seen.report` still null.
    hooks.navigation_refused = [&](const std::string& uri) {
        seen.refused_navigations.push_back(uri);
        s->quit();
    };
    hooks.window_mapped = [&](int w, int h) {
        seen.width = w;
        seen.height = h;
    };
    shell->set_test_hooks(hooks);

    shell->set_command_handler([&](PageCall call) {
        if (call.command == "echo") {
            if (call.bytes) {
                // Raw bytes go back as an array of numbers, so the bytes 1, 2 and 255 come out as
                // [1,2,255].
                Json arr = Json::array();
                for (auto b : *call.bytes) arr.push_back(b);
                call.reply->resolve(json::dump_compact(arr));
            } else {
                call.reply->resolve(json::dump_compact(call.args));
            }
        } else if (call.command == "failing") {
            // Answered from a worker thread, as background commands are.
            std::thread([reply = std::move(call.reply)]() mutable {
                // The text is already JSON, so the page receives an object with `code` and
                // `message`. The thread owns the reply and uses no local of the test, which lets
                // it be detached.
                reply->reject(R"({"code":"not_found","message":"not found: x"})");
            }).detach();
        } else if (call.command == "refused") {
            // Dumping a JSON string adds the quotes, so here the page gets a plain text as its
            // error, not an object.
            call.reply->reject(
                json::dump_compact(Json("invalid args `x` for command `refused`: missing")));
        } else if (call.command == "start_events") {
            // Emitting on its own thread leaves the handler free to answer at once; events and the
            // answer may overlap.
            emitter = std::thread([s] {
                for (int i = 0; i < kEvents; ++i)
                    s->emit("ai://chat", R"({"n":)" + std::to_string(i) + "}");
            });
            call.reply->resolve(R"({"count":)" + std::to_string(kEvents) + "}");
        } else if (call.command == "test_report") {
            // Storing the report does not end the run; the loop goes on until the refused
            // navigation.
            seen.report = call.args;
            call.reply->resolve("null");
        } else {
            call.reply->reject(json::dump_compact(Json("Command " + call.command + " not found")));
        }
    });

    // Hooks and handler are in place before the window exists, so the page's first calls already
    // find them.
    shell->create_main_window();
    shell->set_title("Shell Test 0.0.1");
    run_at_most(*shell, std::chrono::seconds(90));
    // The emitter calls into the shell, so it must finish before `shell.reset()`. It is not
    // joinable when the page never asked for events.
    if (emitter.joinable()) emitter.join();

    const Json& r = seen.report;
    ASSERT_FALSE(r.is_null()) << "the page never reported";
    EXPECT_EQ(seen.width, 1180);
    EXPECT_EQ(seen.height, 780);
    EXPECT_TRUE(r["hasBridge"].get<bool>());
    EXPECT_FALSE(r["inlineRan"].get<bool>()) << "an inline script ran despite the policy";
    EXPECT_EQ(r["styled"], "rgb(1, 2, 3)") << "the packed stylesheet did not apply";
    EXPECT_EQ(r["echo"]["resolved"], Json({{"text", "hällo"}}));
    EXPECT_EQ(r["failing"]["rejected"], Json({{"code", "not_found"}, {"message", "not found: x"}}));
    EXPECT_EQ(r["refused"]["rejected"], "invalid args `x` for command `refused`: missing");
    EXPECT_EQ(r["bytes"]["resolved"], Json::parse("[1,2,255]"));
    // The handler above would have said "Command ... not found"; this wording shows that the shell
    // refused the call before it got there.
    EXPECT_EQ(r["unknownOp"]["rejected"], "clipboard.writeText not allowed");
    EXPECT_EQ(r["windowOp"]["rejected"], "window.setTitle not allowed");
    EXPECT_TRUE(r["openHttp"].contains("resolved"));
    EXPECT_EQ(r["openFile"]["rejected"], "only http and https addresses can be opened");
    EXPECT_EQ(r["openMail"]["rejected"], "only http and https addresses can be opened");
    // Exactly one address reached the hook, so the file and mail addresses were turned down before
    // any attempt to open them.
    EXPECT_EQ(seen.opened_urls, std::vector<std::string>{"https://example.org/page"});
    EXPECT_EQ(r["badAsk"]["rejected"], "`options` must be an object");
    EXPECT_EQ(r["badCommand"], Json({{"ok", false}, {"text", "`command` must be a text"}}));
    EXPECT_EQ(r["ask"]["resolved"], true);
    EXPECT_EQ(r["open"]["resolved"], "/tmp/picked.gguf");
    // The whole list is compared: the ask with malformed options must not have reached the hook,
    // or there would be a third entry.
    EXPECT_EQ(seen.dialogs, (std::vector<std::string>{"dialog.ask:T", "dialog.open:Pick"}));
    EXPECT_EQ(r["eventCount"], kEvents);
    EXPECT_TRUE(r["eventsInOrder"].get<bool>());
    // A burst reaches the page in a few calls, one per frame interval, not
    // one call per event.
    EXPECT_LT(r["eventCalls"].get<int>(), kEvents / 10) << r["eventCalls"];
    EXPECT_EQ(seen.refused_navigations, std::vector<std::string>{"https://example.org/"});

    // The shell goes first, so its folders are no longer in use when they are removed.
    shell.reset();
    std::filesystem::remove_all(data);
}

// The test interface drives the loaded page and pictures the window: a
// script's value comes back as JSON, its error as text, and the snapshot is a
// PNG of the view's size.
TEST(Window, TestProgramsCanRunScriptsInThePageAndPictureIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    const auto png = std::filesystem::temp_directory_path() /
                     ("sorvanel-shell-snapshot-" + std::to_string(getpid()) + ".png");
    auto shell = Shell::create(sorvanel::shell::test_page::test_context(), ShellOptions{});
    Shell* s = shell.get();
    std::vector<PageScriptResult> answers;
    // Success is an empty optional, so it starts with a text; a callback that never runs then
    // fails the test.
    std::optional<std::string> snapshot_error = "never taken";
    bool started = false;

    TestHooks hooks;
    // The test page asks and opens on its own; nobody is there to answer.
    hooks.dialog = [](std::string_view, const Json&) -> Json { return nullptr; };
    hooks.open_url = [](const std::string&) {};
    hooks.page_loaded = [&] {
        // Only the first load starts the chain. A second one would add more answers and break the
        // count of three.
        if (std::exchange(started, true)) return;
        s->run_page_script(
            "await new Promise((r) => setTimeout(r, 10));"
            "return {bridge: typeof window.__SORVANEL__.invoke, text: 'h\\u00e4llo', n: 2};",
            [&](PageScriptResult r) {
                answers.push_back(std::move(r));
                // Each step starts inside the callback of the one before, which fixes the order of
                // `answers`: value, error, undefined.
                s->run_page_script("throw new Error('no such button');", [&](PageScriptResult r2) {
                    answers.push_back(std::move(r2));
                    s->run_page_script("return undefined;", [&](PageScriptResult r3) {
                        answers.push_back(std::move(r3));
                        s->save_snapshot(png.string(), [&](std::optional<std::string> error) {
                            snapshot_error = std::move(error);
                            // The last callback ends the run; if any step never answers, the
                            // watchdog does so after 60 seconds.
                            s->quit();
                        });
                    });
                });
            });
    };
    shell->set_test_hooks(hooks);
    shell->create_main_window();
    run_at_most(*shell, std::chrono::seconds(60));
    shell.reset();

    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[0].json) << answers[0].error;
    const Json first = Json::parse(*answers[0].json);
    EXPECT_EQ(first["bridge"], "function") << *answers[0].json;
    EXPECT_EQ(first["text"], "hällo");
    EXPECT_EQ(first["n"], 2);
    EXPECT_FALSE(answers[1].json);
    EXPECT_NE(answers[1].error.find("no such button"), std::string::npos) << answers[1].error;
    // JSON has no undefined, so it arrives as "null"; an absent `json` is kept for a script that
    // threw.
    EXPECT_EQ(answers[2].json, "null");

    // The message is evaluated only on failure, when the optional does hold a text.
    ASSERT_EQ(snapshot_error, std::nullopt) << *snapshot_error;
    std::ifstream in(png, std::ios::binary);
    // Enough for the 8-byte signature, the first chunk's length and type, and the width and height
    // at offsets 16 and 20.
    std::vector<unsigned char> head(24);
    in.read(reinterpret_cast<char*>(head.data()), 24);
    // A file shorter than 24 bytes sets the stream's fail bit and stops the test here.
    ASSERT_TRUE(in) << "the snapshot is not a PNG file";
    EXPECT_EQ(std::string(head.begin() + 1, head.begin() + 4), "PNG");
    const auto be32 = [&](int at) {
        // PNG stores numbers with the high byte first: 0, 0, 4, 156 gives 4 * 256 + 156 = 1180.
        return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
    };
    EXPECT_EQ(be32(16), 1180);
    EXPECT_EQ(be32(20), 780);
    std::filesystem::remove(png);
}

// The test interface presses keys in the view as the keyboard does, so the
// page sees trusted key events and typed text, refuses a name that is no key,
// and gives the window a new size.
TEST(Window, TestProgramsPressKeysInThePageAndSizeTheWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto shell = Shell::create(sorvanel::shell::test_page::test_context(), ShellOptions{});
    Shell* s = shell.get();
    std::optional<std::string> typed_error = "never pressed";
    std::optional<std::string> refused;
    std::optional<PageScriptResult> seen;
    bool started = false;

    TestHooks hooks;
    hooks.dialog = [](std::string_view, const Json&) -> Json { return nullptr; };
    hooks.open_url = [](const std::string&) {};
    hooks.page_loaded = [&] {
        if (std::exchange(started, true)) return;
        // Both values lie above the context's minimum of 640 by 520, so the minimum size does not
        // get in the way.
        s->resize_window(820, 600);
        // The field is put first in the body so that `querySelector('input')` finds it later, and
        // focused so that the keys land in it. `keysSeen` hangs on `window` to outlive this
        // script.
        s->run_page_script(
            "const field = document.createElement('input');"
            "document.body.prepend(field);"
            "window.keysSeen = [];"
            "field.addEventListener('keydown', (e) => keysSeen.push([e.key, e.isTrusted]));"
            "field.focus();"
            "return null;",
            [&](const PageScriptResult&) {
                // shift+Tab comes last because it may move the focus away, and later letters would
                // then miss the field.
                s->press_keys({"h", "i", "shift+Tab"}, [&](std::optional<std::string> error) {
                    typed_error = std::move(error);
                    // The modifier is valid and the key is not, so the error has to name the key.
                    s->press_keys({"ctrl+nosuchkey"}, [&](std::optional<std::string> error2) {
                        refused = std::move(error2);
                        // Read after a pause, so that the key events and the new size have time to
                        // reach the page.
                        s->run_page_script(
                            "await new Promise((r) => setTimeout(r, 300));"
                            "return {value: document.querySelector('input').value,"
                            " keys: keysSeen, width: window.innerWidth};",
                            [&](PageScriptResult r) {
                                seen = std::move(r);
                                s->quit();
                            });
                    });
                });
            });
    };
    shell->set_test_hooks(hooks);
    shell->create_main_window();
    run_at_most(*shell, std::chrono::seconds(60));
    shell.reset();

    EXPECT_EQ(typed_error, std::nullopt) << *typed_error;
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("nosuchkey"), std::string::npos) << *refused;
    ASSERT_TRUE(seen && seen->json) << (seen ? seen->error : "no answer");
    const Json page = Json::parse(*seen->json);
    EXPECT_EQ(page["value"], "hi") << page;
    // Shift shows up as no entry of its own, and `true` marks events that did not come from a page
    // script.
    EXPECT_EQ(page["keys"], Json::parse(R"([["h",true],["i",true],["Tab",true]])")) << page;
    EXPECT_EQ(page["width"], 820) << page;
}
