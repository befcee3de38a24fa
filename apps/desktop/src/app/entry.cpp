#include "app/entry.hpp"

#include "app/app_info.hpp"
#include "app/instance.hpp"
#include "app/logfile.hpp"
#include "app/paths.hpp"
#include "app/product.hpp"
#include "app/setup.hpp"
#include "cli/cli.hpp"
#include "cli/words.hpp"
#include "commands/all_commands.hpp"
#include "commands/bridge.hpp"

#include "sorvanel/core/decimal.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/pdf.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/shell/shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

namespace sorvanel::desktop::lib {

namespace json = core::json;
namespace log = core::log;

namespace {

constexpr const char* kLogTarget = "sorvanel_desktop";

// Carries a page call's reply into the bridge's responder interface.
class ShellResponder final : public commands::Responder {
public:
    explicit ShellResponder(std::unique_ptr<shell::CallReply> reply) : m_reply(std::move(reply)) {}
    void resolve(std::string json) override { m_reply->resolve(json); }
    void reject(std::string json) override { m_reply->reject(json); }

private:
    std::unique_ptr<shell::CallReply> m_reply;
};

// Events go to the window in the order the emitter hands them over; a thread
// that emits after the window is gone reaches nothing.
class ShellEventSink final : public commands::EventSink {
public:
    explicit ShellEventSink(shell::ShellHandle shell) : m_shell(std::move(shell)) {}
    void deliver(std::string_view event, std::string_view payload_json) noexcept override {
        try {
            m_shell.emit(event, std::string(payload_json));
        } catch (const std::exception& e) {
            log::error(kLogTarget, "could not deliver an event", {{"error", e.what()}});
        }
    }

private:
    shell::ShellHandle m_shell;
};

bool is_word(const std::string& arg, std::string_view word) {
    return core::text::is_valid_utf8(arg) && arg == word;
}

std::vector<std::string> console_words(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.push_back(core::text::from_utf8_lossy(argv[i]));
    return out;
}

// Where the web view keeps its own data: the folder `--data-dir` chose, the
// portable folder in portable mode, else the local data folder, so nothing
// lands anywhere else. When no data folder can be resolved (setup is about to
// report it), it keeps its data in memory and writes nothing at all.
shell::ShellOptions web_view_folders(const std::optional<std::filesystem::path>& chosen) {
    std::filesystem::path base;
    if (chosen) {
        base = *chosen;
    } else if (auto portable = paths::portable_data_dir()) {
        base = *portable;
    } else {
        try {
            base = paths::local_data_dir();
        } catch (const core::CoreError&) {
            return shell::ShellOptions{};
        }
    }
    return shell::ShellOptions{(base / "webview").string(), (base / "webview-cache").string()};
}

// `prepare`, when given, sees the shell before its window exists.
int run_window(std::optional<instance::Guard> guard,
               const std::function<void(shell::Shell&)>& prepare,
               const std::optional<std::filesystem::path>& chosen_data_dir) {
    shell::AppContext context;
    try {
        context = shell::create_context_on_thread(&product::app_context);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    std::unique_ptr<shell::Shell> window;
    try {
        window = shell::Shell::create(std::move(context), web_view_folders(chosen_data_dir));
    } catch (const std::exception& e) {
        log::error(kLogTarget, "error while building Sorvanel", {{"error", e.what()}});
        std::fprintf(stderr, "error while building Sorvanel: %s\n", e.what());
        return 1;
    }

    if (prepare) prepare(*window);

    commands::AppHandle app(std::make_shared<ShellEventSink>(window->handle()));
    auto bridge = std::make_shared<commands::Bridge>(app, commands::build_command_registry());
#ifdef SORVANEL_TESTING
    // The window benchmark times a start up to the page's first command.
    const bool announce_first_command = std::getenv("SORVANEL_BENCH_FIRST_COMMAND") != nullptr;
#else
    const bool announce_first_command = false;
#endif
    window->set_command_handler([bridge, announce_first_command](shell::PageCall call) {
        static bool announced = false;  // the handler runs on the UI thread only
        if (announce_first_command && !std::exchange(announced, true)) {
            std::fputs("first-command\n", stdout);
            std::fflush(stdout);
        }
        commands::Request request;
        request.command = std::move(call.command);
        if (call.bytes)
            request.payload = commands::RawBytes{std::move(*call.bytes)};
        else
            request.payload = std::move(call.args);
        request.window = std::move(call.window);
        request.reply = commands::Reply(std::make_unique<ShellResponder>(std::move(call.reply)));
        bridge->handle(std::move(request));
    });

    // The setup step runs from within the event loop, as its first task.
    int status = 0;
    auto held_guard = std::make_shared<std::optional<instance::Guard>>(std::move(guard));
    shell::Shell* w = window.get();
    window->post_to_ui([w, app, held_guard, &status, chosen_data_dir] {
        if (setup(*w, app, std::move(*held_guard), chosen_data_dir)) {
            status = 1;
            w->quit();
        }
    });
    window->on_exit([app] { on_exit(app); });
    window->run();
    // The exit handler has released the model. Detached threads (the monitor,
    // the workers, a server's output readers) may still run, so the process
    // ends here without static destructors tearing down what they use.
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

std::optional<std::filesystem::path> chosen_data_dir(std::span<const std::string> args) {
    if (const auto verb_at = cli::find_word(args, cli::kConsoleVerbs)) {
        // The console's own reading of its options decides; a run whose
        // options are wrong reports that itself.
        std::vector<std::string> others(args.begin(), args.end());
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(*verb_at));
        try {
            return cli::read_options(others).data_dir;
        } catch (const core::CoreError&) {
            return std::nullopt;
        }
    }
    std::optional<std::filesystem::path> chosen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        bool value_option = false;
        for (auto option : cli::kValueOptions)
            if (args[i] == option) value_option = true;
        if (!value_option) continue;
        if (args[i] == "--data-dir" && i + 1 < args.size()) chosen = args[i + 1];
        ++i;
    }
    return chosen;
}

std::optional<std::uint64_t> parse_guard_number(std::string_view word) {
    return core::parse_decimal<std::uint64_t>(word, core::PlusSign::Accepted);
}

int run_backend_guard(std::span<const std::string> words, std::chrono::nanoseconds interval) {
    std::optional<std::uint64_t> numbers[3];
    for (std::size_t i = 0; i < 3; ++i)
        if (i < words.size()) numbers[i] = parse_guard_number(words[i]);
    if (!numbers[0] || !numbers[1] || !numbers[2]) {
        std::fprintf(stderr, "usage: %s <parent pid> <backend pid> <backend start time>\n",
                     kBackendGuardWord.data());
        return 2;
    }
    const auto parent = static_cast<std::uint32_t>(*numbers[0]);
    const auto server = static_cast<std::uint32_t>(*numbers[1]);
    const std::uint64_t server_start = *numbers[2];

    namespace own = llama::ownership;
    const auto parent_at_start = own::probe_process(parent);
    while (true) {
        std::this_thread::sleep_for(interval);
        const auto s = own::probe_process(server);
        if (!s || s->start_time != server_start) return 0;  // the server is gone already
        const auto p = own::probe_process(parent);
        if (!p) break;
        if (!parent_at_start) continue;
        if (p->start_time != parent_at_start->start_time)
            break;  // the id now names another process
    }
    const auto s = own::probe_process(server);
    if (s && s->start_time == server_start) own::kill_process(server, server_start);
    return 0;
}

namespace {

// The PDF worker beside this program, which loads no window libraries; this
// program's own worker mode when it is missing.
std::string pdf_worker_program(const std::string& self) {
    const auto worker = std::filesystem::path(self).parent_path() / "sorvanel-pdf-worker";
    return ::access(worker.c_str(), X_OK) == 0 ? worker.string() : self;
}

int run_program(int argc, char** argv, const std::function<void(shell::Shell&)>& prepare) {
    app_info::record_arguments(argc, argv);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    if (!args.empty() && is_word(args[0], kPdfWorkerWord)) return documents::pdf::run_worker(args);
    if (!args.empty() && is_word(args[0], kBackendGuardWord))
        return run_backend_guard(std::span<const std::string>(args).subspan(1));

    // A closed pipe is an error to report, never a reason to die.
    std::signal(SIGPIPE, SIG_IGN);

    // A help or version word with no verb prints a constant text: it is
    // answered before the log file is opened, so it creates no data folder.
    const std::vector<std::string> words = console_words(argc, argv);
    const bool console_verb = cli::wants_cli(words, cli::kConsoleVerbs);
    if (!console_verb && cli::wants_cli(words, cli::kHelpWords)) return cli::cli_main(args);

    // Words that name no command, or an empty data folder, end the run here:
    // no window opens and no folder is created.
    if (auto mistake = cli::find_word_mistake(args))
        return cli::print_result(*mistake, stdout, stderr);

    // Everything of this run, its log included, lives in the folder chosen
    // with `--data-dir` when there is one.
    const std::optional<std::filesystem::path> chosen = chosen_data_dir(args);
    logfile::setup(logfile::directives_from_env(), chosen);

    if (auto exe = platform::own_executable_path())
        documents::pdf::set_worker_executable(pdf_worker_program(*exe));
    else
        log::warn(kLogTarget, "cannot locate this executable; PDFs will be read in-process",
                  {{"error", core::io_error_text(errno)}});

    // The words are tested in their converted form, but the console gets the
    // bytes: a path argument is used as given. A word that matches is ASCII,
    // so both forms find it at the same place.
    if (console_verb) return cli::cli_main(args);

    std::optional<std::filesystem::path> data_dir = chosen;
    if (!data_dir) {
        try {
            data_dir = paths::data_dir();
        } catch (const core::CoreError&) {
            // Setup reports the same failure with its message box.
        }
    }
    instance::CheckResult copy = instance::check_single_copy(data_dir);
    if (copy.outcome == instance::CheckResult::Outcome::AnotherCopy) return 0;
    return run_window(std::move(copy.guard), prepare, chosen);
}

}  // namespace

int run(int argc, char** argv) { return run_program(argc, argv, nullptr); }

#ifdef SORVANEL_TESTING
int run_with_window_driver(int argc, char** argv, const WindowDriver& prepare) {
    return run_program(argc, argv, prepare);
}
#endif

}  // namespace sorvanel::desktop::lib
