#include "app/entry.hpp"

#include "app/app_info.hpp"
#include "app/instance.hpp"
#include "app/logfile.hpp"
#include "app/paths.hpp"
#include "app/window_program.hpp"
#include "cli/cli.hpp"
#include "cli/words.hpp"

#include "sorvanel/core/decimal.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/pdf.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/platform/process.hpp"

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

namespace log = core::log;

namespace {

constexpr const char* kLogTarget = "sorvanel_desktop";

bool is_word(const std::string& arg, std::string_view word) {
    return core::text::is_valid_utf8(arg) && arg == word;
}

std::vector<std::string> console_words(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.push_back(core::text::from_utf8_lossy(argv[i]));
    return out;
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

int run_program(int argc, char** argv, const WindowOpener& open_window) {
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

    // The console program loads no window library: a window run goes on in
    // the window program, before this one has set anything up.
    if (!console_verb && !open_window) return window_program::hand_over(argv);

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
    return open_window(std::move(copy.guard), chosen);
}

}  // namespace

int run(int argc, char** argv, const WindowOpener& open_window) {
    return run_program(argc, argv, open_window);
}

}  // namespace sorvanel::desktop::lib
