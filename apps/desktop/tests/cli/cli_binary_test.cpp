// The console through the real program: what only a separate process shows
// (the exit status with a reader that went away, a run beside an open window
// on the same data folder, a help word that touches no data folder).

#include "cli_harness.hpp"

#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"
#include "sorvanel/test_support/small_disk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

// Whether this build runs under ThreadSanitizer (clang and GCC spell it
// differently).
#if defined(__SANITIZE_THREAD__)
#define SORVANEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Nested instead of joined with &&, because a compiler without __has_feature cannot parse the call
// even when the part before it is false.
#define SORVANEL_UNDER_TSAN 1
#endif
#endif
#ifndef SORVANEL_UNDER_TSAN
// Always defined, as 1 or 0, so a test can use it in a plain #if.
#define SORVANEL_UNDER_TSAN 0
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    // Stays -1 when the pipes could not be made, a value no finished run gives: those are 0 to 255
    // or 128 plus a signal number.
    int status = -1;
    std::string out;
    std::string err;
};

// In a forked child: the program with `args` and `env` entries
// ("NAME=value"), without the test environment's data-folder overrides.
[[noreturn]] void exec_program(const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
    unsetenv("APPDATA");
    unsetenv("LOCALAPPDATA");
    // putenv keeps the pointer instead of copying the text. That holds here because the strings
    // live in this child until execv replaces the whole process.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(SORVANEL_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(SORVANEL_BINARY, argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream buffers copied from
    // the test process; 127 is the shell's usual status for a program that could not be run.
    _exit(127);
}

enum class Reader { Present, Gone };

// Runs the program with `args` and `env` entries ("NAME=value"). With the
// reader gone, standard output is a pipe whose reading end is already
// closed, as with `| head -1` once head has ended.
Outcome run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    Reader reader = Reader::Present) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    // Closed before the fork, so neither process holds a reading end and the program's first write
    // to the pipe already fails.
    if (reader == Reader::Gone) close(out[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // With empty standard input the program can never sit waiting for someone to type.
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        exec_program(args, env);
    }
    // The parent has to drop its copies of the writing ends. While one is open, the reads below
    // would not see an end even after the program has exited.
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    const auto drain = [](int fd, std::string& into) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            into.append(buffer, static_cast<std::size_t>(n));
        close(fd);
    };
    // With the reader gone this descriptor is closed already, and must be neither read nor closed
    // a second time.
    if (reader == Reader::Present) drain(out[0], outcome.out);
    drain(err[0], outcome.err);
    int status = 0;
    waitpid(pid, &status, 0);
    // The shell's convention for a program ended by a signal: SIGTERM, 15, gives 143.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// A file that does not exist yet reads as an empty text, so the loops that wait for a log line can
// start before the log is created.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program on a pseudo-terminal, as a person at a terminal runs it.
class Terminal {
public:
    Terminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        // The child gets the new terminal as its standard streams and as its controlling terminal.
        // That last part is what turns a typed Ctrl+C into a SIGINT.
        m_pid = forkpty(&m_fd, nullptr, nullptr, nullptr);
        if (m_pid == 0) exec_program(args, env);
    }
    ~Terminal() {
        // A test that stops early must not leave the program running. The check for a positive pid
        // matters: after a failed fork it is -1, and kill(-1) would signal every process this user
        // may reach.
        if (m_pid > 0 && status() == -1) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0) close(m_fd);
    }

    // The text goes through the terminal as keystrokes do, so a command needs its final newline,
    // and the echo shows up on the screen as well.
    void type(const std::string& text) {
        [[maybe_unused]] const auto n = write(m_fd, text.data(), text.size());
    }

    // Reads until the screen so far ends with `text` (the prompt); false
    // when the program ended or the time ran out first.
    bool wait_for_end(const std::string& text, std::chrono::seconds limit = 120s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            // The mark is the screen's length at the last match, and something new must have come
            // since. Otherwise, after a match at 200 characters, the next call would take the same
            // old prompt for the answer to the new command.
            if (m_screen.size() > m_mark && m_screen.ends_with(text)) {
                m_mark = m_screen.size();
                return true;
            }
            pollfd p{m_fd, POLLIN, 0};
            // Waits in steps of 100 ms so that the time limit is looked at even when the program
            // prints nothing.
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            // On Linux, reading the terminal's master side fails once the program has closed the
            // other side, so an error here is the normal end.
            if (n <= 0) return false;
            m_screen.append(buffer, static_cast<std::size_t>(n));
        }
        return false;
    }

    // The exit status (128 + signal when a signal ended it), -1 while it runs.
    int status(std::chrono::milliseconds limit = 0ms) {
        // A process can be waited for only once, so the first result is kept and given to later
        // calls, the destructor's included.
        if (m_status != -1) return m_status;
        const auto until = std::chrono::steady_clock::now() + limit;
        // The body runs at least once, so a limit of zero still looks at the process a single
        // time.
        do {
            char buffer[4096];
            pollfd p{m_fd, POLLIN, 0};
            // Output is read and thrown away, because a program blocked on a full terminal buffer
            // would never exit. Text that arrives here is not added to the screen.
            while (poll(&p, 1, 0) > 0 && read(m_fd, buffer, sizeof buffer) > 0) {
            }
            int raw = 0;
            if (waitpid(m_pid, &raw, WNOHANG) == m_pid) {
                m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return m_status;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return -1;
    }

    const std::string& screen() const { return m_screen; }

private:
    int m_fd = -1;
    pid_t m_pid = -1;
    int m_status = -1;
    // The raw bytes from the terminal, which sends \r\n for each newline. The texts the tests look
    // for are therefore written with \r\n.
    std::string m_screen;
    std::size_t m_mark = 0;
};

// A data folder with the tiny model installed as "tiny" and two server
// threads, so the answer does not wait on a busy machine's every core.
fs::path chat_folder(const sorvanel::test_support::ScratchFolder& scratch) {
    fs::path data = scratch.path() / "data";
    auto layout = sorvanel::desktop::paths::data_layout(data);
    // The folders must exist before the model is copied into one of them and the database is
    // created.
    sorvanel::desktop::paths::create_data_dirs(layout);
    sorvanel::desktop::testing::install_tiny_model(layout.models, "tiny");
    const auto storage = sorvanel::storage::open(layout.database);
    // Changes one field of the loaded settings, so the others keep their stored values.
    auto settings = sorvanel::storage::load_settings(*storage);
    settings.threads_override = 2;
    sorvanel::storage::save_settings(*storage, settings);
    return data;
}

}  // namespace

// Holds a whole conversation at a terminal: a question, a fresh start, a request to continue and a
// normal exit, then counts what the database has kept.
TEST(CliChatTerminal, AConversationWithTheRealServerLeavesNothingOnDisk) {
    sorvanel::test_support::ScratchFolder scratch("cli-pty");
    const fs::path data = chat_folder(scratch);
    Terminal chat({"--data-dir", data.string(), "--model", "tiny", "chat"},
                  {"XDG_DATA_HOME=" + scratch.path().string(),
                   "SORVANEL_LLAMA_SERVER=" + sorvanel::test_support::llama_server().string()});
    ASSERT_TRUE(chat.wait_for_end("\r\n> ")) << chat.screen();
    EXPECT_NE(chat.screen().find("Chat with tiny. The conversation is kept in memory only and is "
                                 "not written to disk.\r\nType /help"),
              std::string::npos)
        << chat.screen();
    chat.type("What is a local assistant?\n");
    ASSERT_TRUE(chat.wait_for_end("\r\n> ")) << chat.screen();
    // The search after /new starts at this length, so only text printed from then on can satisfy
    // it.
    const std::size_t answered = chat.screen().size();
    chat.type("/new\n");
    ASSERT_TRUE(chat.wait_for_end("\r\n> ")) << chat.screen();
    EXPECT_NE(
        chat.screen().find("(A new conversation: the earlier messages are forgotten.)", answered),
        std::string::npos);
    // /new has just forgotten the last answer, so there is nothing left to continue, however that
    // answer ended.
    chat.type("/more\n");
    ASSERT_TRUE(chat.wait_for_end("\r\n> ")) << chat.screen();
    EXPECT_NE(chat.screen().find("(Nothing to continue: the last answer was not cut off.)"),
              std::string::npos);
    chat.type("/exit\n");
    EXPECT_EQ(chat.status(30s), 0) << chat.screen();
    // The database exists already, since chat_folder wrote its settings, so this looks for
    // conversation rows and not for a missing file.
    EXPECT_EQ(sorvanel::desktop::cli_test::stored_rows(data / "sorvanel.db"), 0);
}

TEST(CliChatTerminal, CtrlCStopsTheAnswerAndASecondOneEndsTheRun) {
#if SORVANEL_UNDER_TSAN
    // The second Ctrl+C re-raises SIGINT with the default action, which ends
    // an ordinary process but not one running under ThreadSanitizer (its own
    // signal handling keeps the process alive), so the run cannot end here.
    GTEST_SKIP() << "a re-raised SIGINT does not end a ThreadSanitizer process";
#endif
    sorvanel::test_support::ScratchFolder scratch("cli-pty");
    const fs::path data = chat_folder(scratch);
    // The answer stalls after its first piece until it is stopped.
    const fs::path server = sorvanel::test_support::place_fake_llama_server(
        scratch.path() / "server",
        {{"reply", {"Slow", " answer"}}, {"stall_after_pieces", 1}, {"stall_ms", 60000}});
    Terminal chat(
        {"--data-dir", data.string(), "--model", "tiny", "chat"},
        {"XDG_DATA_HOME=" + scratch.path().string(), "SORVANEL_LLAMA_SERVER=" + server.string()});
    ASSERT_TRUE(chat.wait_for_end("\r\n> ")) << chat.screen();
    chat.type("Take your time\n");
    // The screen can end in this word only while the stall holds the second piece back, so the
    // interrupt falls in the middle of the answer.
    ASSERT_TRUE(chat.wait_for_end("Slow", 30s)) << chat.screen();
    // The byte a terminal sends for Ctrl+C. The terminal turns it into a SIGINT for the program
    // instead of passing it on as text.
    chat.type("\x03");
    ASSERT_TRUE(chat.wait_for_end("(The answer was stopped.)\r\n\r\n> ", 30s)) << chat.screen();
    chat.type("\x03");
    // SIGINT is 2, so the status is 130. The program dies by the signal itself, which tells a
    // calling shell that it was interrupted.
    EXPECT_EQ(chat.status(10s), 128 + SIGINT) << chat.screen();
}

TEST(CliProgram, TheVersionLineTouchesNoDataFolder) {
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    const auto run = run_program({"--version"}, {"XDG_DATA_HOME=" + scratch.path().string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "sorvanel-desktop 1.1.0-beta.5\n");
    // The default data folder would have appeared under this one, so an empty folder shows that
    // nothing was created.
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(CliProgram, AMistypedCommandOpensNoWindowAndCreatesNothing) {
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    // A display would let a wrongly started window show itself; the run
    // must end at once either way.
    const auto run = run_program({"modle", "list"}, {"XDG_DATA_HOME=" + scratch.path().string()});
    // Wrong usage has its own status, 2, and the message goes to standard error, leaving standard
    // output empty for whoever reads it.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        run.err,
        "error [invalid_input]: invalid input: unknown command: modle (did you mean model?)\n");
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(CliProgram, AChosenDataFolderHoldsTheLogToo) {
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    const fs::path chosen = scratch.path() / "chosen";
    const fs::path home = scratch.path() / "home";
    // Created beforehand because fs::is_empty throws on a path that does not exist.
    fs::create_directories(home);
    // The debug level makes sure there are log lines on standard error for the colour check.
    const auto run = run_program({"--data-dir", chosen.string(), "model", "list"},
                                 {"XDG_DATA_HOME=" + home.string(), "SORVANEL_LOG=debug"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(chosen / "logs" / "sorvanel.log"));
    EXPECT_TRUE(fs::is_empty(home)) << "the default data folder was touched";
    // Log lines to a pipe carry no colour codes.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

// A data folder on a full disk still answers what only reads; a write says
// the disk is full and which folder it is, rather than failing unexplained.
TEST(CliProgram, OnAFullDiskReadingVerbsAnswerAndAWriteSaysDiskFull) {
    namespace support = sorvanel::test_support;
    support::ScratchFolder scratch("cli-bin");
    const fs::path chosen = scratch.path() / "chosen";
    const fs::path notes = scratch.path() / "notes";
    fs::create_directories(chosen);
    fs::create_directories(notes);
    // The default folder stays off the small disk, so only the chosen folder is short of space.
    const std::vector<std::string> env{"XDG_DATA_HOME=" + (scratch.path() / "home").string()};
    const auto run = [&](std::vector<std::string> args) {
        // The list is this call's own copy. The option goes in front, before the verb.
        args.insert(args.begin(), {"--data-dir", chosen.string()});
        return run_program(args, env);
    };
    // The child reports through the returned text, which is empty when all is well. A text from
    // mount_small_disk gives the reason the disk could not be set up and ends the run there.
    support::check_small_disk_report(support::in_child([&]() -> std::string {
        if (auto skip = support::mount_small_disk(chosen, "4m"); !skip.empty()) return skip;
        // This run creates the database while there is still room, so the later ones start from an
        // existing folder.
        if (const auto first = run({"model", "list"}); first.status != 0)
            return "the first run on the empty disk failed: " + first.err;
        support::fill_disk(chosen / "filler");

        // Collects the complaints instead of stopping at the first, so one run shows each verb
        // that failed.
        std::string report;
        for (const auto& verb :
             {std::vector<std::string>{"model", "list"}, std::vector<std::string>{"diagnostics"}}) {
            const auto answer = run(verb);
            if (answer.status != 0 || answer.out.empty())
                report += verb.front() + " gave status " + std::to_string(answer.status) + ": " +
                          answer.err + ". ";
        }
        // Allowing a folder has to store a grant, which makes it the write of this test.
        const auto allow = run({"agent", "allow", notes.string()});
        // Success here would mean that the user was told of a grant the disk could not hold.
        if (allow.status == 0) return report + "a grant was stored on a full disk";
        // The message needs all three parts: the code for programs, the reason for people, and the
        // folder where room must be made.
        for (const auto& part :
             std::vector<std::string>{"[disk_full]", "no space left on device",
                                      "the folder " + chosen.string() + " that holds"}) {
            if (allow.err.find(part) == std::string::npos)
                report += "the refused grant lacks '" + part + "': " + allow.err + ". ";
        }
        return report;
    }));
}

TEST(CliProgram, TheWindowUsesTheChosenDataFolderForEverything) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    const fs::path chosen = scratch.path() / "chosen";
    const fs::path home = scratch.path() / "home";
    fs::create_directories(home);
    // The cache and configuration folders are redirected too, so the window's toolkit does not
    // write into the real user's home.
    const std::vector<std::string> env{"XDG_DATA_HOME=" + home.string(),
                                       "XDG_CACHE_HOME=" + (scratch.path() / "cache").string(),
                                       "XDG_CONFIG_HOME=" + (scratch.path() / "config").string()};
    const pid_t window = fork();
    if (window == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        exec_program({"--data-dir", chosen.string()}, env);
    }
    const fs::path log_file = chosen / "logs" / "sorvanel.log";
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The loop ends at the line or after 60 seconds. It does not say which; after a timeout the
    // checks below fail and print the log.
    while (read_file(log_file).find("the interface is ready") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    const std::string log = read_file(log_file);
    EXPECT_NE(log.find("starting Sorvanel data_dir=\"" + chosen.string() + "\""), std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(chosen / "sorvanel.db"));
    EXPECT_TRUE(fs::exists(chosen / "instance.lock"));
    EXPECT_TRUE(fs::is_directory(chosen / "models"));
    EXPECT_TRUE(fs::is_directory(chosen / "webview"));
    EXPECT_TRUE(fs::is_empty(home)) << "the default data folder was touched";
    kill(window, SIGTERM);
    int status = 0;
    // The window must have ended before the scratch folder goes away at the end of the test.
    waitpid(window, &status, 0);
}

// The window on a full data folder still comes up: the log file cannot grow,
// so readiness is read from the program's standard error.
TEST(CliProgram, TheWindowStartsOnAFullDisk) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    namespace support = sorvanel::test_support;
    support::ScratchFolder scratch("cli-bin");
    const fs::path chosen = scratch.path() / "chosen";
    fs::create_directories(chosen);
    // Cache, configuration and default data lie outside the small disk, so only the chosen folder
    // is full.
    const std::vector<std::string> env{"XDG_DATA_HOME=" + (scratch.path() / "home").string(),
                                       "XDG_CACHE_HOME=" + (scratch.path() / "cache").string(),
                                       "XDG_CONFIG_HOME=" + (scratch.path() / "config").string()};
    support::check_small_disk_report(support::in_child([&]() -> std::string {
        if (auto skip = support::mount_small_disk(chosen, "8m"); !skip.empty()) return skip;
        // A console run makes the database first, while there is room, so the window does not have
        // to create it on the full disk.
        if (const auto first = run_program({"--data-dir", chosen.string(), "model", "list"}, env);
            first.status != 0)
            return "the first run on the empty disk failed: " + first.err;
        support::fill_disk(chosen / "filler");

        int err[2];
        if (pipe(err) != 0) return "pipe failed";
        const pid_t window = fork();
        if (window == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            // Only standard error goes to the pipe; the other streams lead to /dev/null.
            dup2(err[1], 2);
            exec_program({"--data-dir", chosen.string()}, env);
        }
        // With the parent's copy closed, a window that dies early gives an end of input, and the
        // loop stops instead of running out its minute.
        close(err[1]);
        std::string said;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (said.find("the interface is ready") == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            pollfd ready{err[0], POLLIN, 0};
            // A quiet window brings the loop back to the time check every 200 ms.
            if (poll(&ready, 1, 200) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        kill(window, SIGTERM);
        waitpid(window, nullptr, 0);
        close(err[0]);
        // The loop can also end by time or because the window closed the pipe, so the line is
        // looked for once more. What the window did say goes into the report.
        if (said.find("the interface is ready") == std::string::npos)
            return "the window did not become ready on a full disk: " + said;
        return "";
    }));
}

namespace {

// Runs `program` with `args` and `env`, standard input empty; the outcome.
Outcome run_installed(const fs::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Only what the installed tree holds may answer.
        unsetenv("SORVANEL_LLAMA_SERVER");
        unsetenv("SORVANEL_WHISPER_CLI");
        unsetenv("APPDATA");
        unsetenv("LOCALAPPDATA");
        // Set after the removals above, so an entry in `env` can still give one of those variables
        // a value.
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does not search the PATH, so `program` has to be a path. Tools whose place is not
        // known are started through /usr/bin/env.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    const auto drain = [](int fd, std::string& into) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            into.append(buffer, static_cast<std::size_t>(n));
        close(fd);
    };
    drain(out[0], outcome.out);
    drain(err[0], outcome.err);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

}  // namespace

TEST(InstallTree, AFreshPrefixHoldsAWorkingProgramWithItsCompanionsAndDesktopFiles) {
    sorvanel::test_support::ScratchFolder scratch("install");
    const fs::path prefix = scratch.path() / "prefix";
    // Installs from the build folder into an empty prefix. Here env does the PATH search for
    // cmake.
    const auto install =
        run_installed("/usr/bin/env",
                      {"cmake", "--install", SORVANEL_BUILD_DIR, "--prefix", prefix.string()}, {});
    // The rest of the test looks inside this tree, so a failed install stops it here with cmake's
    // output.
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const std::string id = "com.sorvanel.desktop";
    for (const fs::path& file :
         {fs::path("bin/sorvanel"), fs::path("bin/sorvanel-desktop"),
          fs::path("bin/sorvanel-window"), fs::path("bin/sorvanel-pdf-worker"),
          fs::path("lib/Sorvanel/sorvanel-plugin-worker"),
          fs::path("lib/Sorvanel/llama.cpp/llama-server"),
          fs::path("lib/Sorvanel/whisper.cpp/whisper-cli"),
          fs::path("share/applications") / (id + ".desktop"),
          fs::path("share/icons/hicolor/48x48/apps") / (id + ".png"),
          fs::path("share/icons/hicolor/256x256/apps") / (id + ".png"),
          fs::path("share/icons/hicolor/scalable/apps") / (id + ".svg"),
          fs::path("share/metainfo") / (id + ".metainfo.xml"),
          fs::path("share/sorvanel/THIRD_PARTY_NOTICES.txt"), fs::path("share/sorvanel/LICENSE")})
        EXPECT_TRUE(fs::exists(prefix / file)) << file;

    // Every file and link the install made is in its manifest, so removing
    // the files it lists removes the program.
    std::set<std::string> listed;
    // CMake writes the list of installed files, one full path a line, into the build folder on
    // each install. It has to be read after the install above, or it would describe an earlier
    // one.
    std::ifstream manifest(fs::path(SORVANEL_BUILD_DIR) / "install_manifest.txt");
    for (std::string line; std::getline(manifest, line);) listed.insert(line);
    for (const auto& entry : fs::recursive_directory_iterator(prefix))
        if (!fs::is_directory(entry.symlink_status())) {
            EXPECT_TRUE(listed.contains(entry.path().string())) << entry.path();
        }

    // The tree is relocatable: moved elsewhere, it still runs.
    const fs::path moved = scratch.path() / "moved";
    // Comes after the comparison with the manifest, whose paths name the old prefix. Both places
    // are in the scratch folder, so a plain rename is enough.
    fs::rename(prefix, moved);
    const fs::path program = moved / "bin" / "sorvanel-desktop";
    const fs::path home = scratch.path() / "home";
    fs::create_directories(home);
    // The info level brings out the log lines about the backend that are looked for below.
    const std::vector<std::string> env{"XDG_DATA_HOME=" + home.string(), "SORVANEL_LOG=info"};
    const auto version = run_installed(program, {"--version"}, env);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "sorvanel-desktop 1.1.0-beta.5\n");

    // A console answer from the tiny model through the installed server.
    const fs::path data = chat_folder(scratch);
    const auto answer = run_installed(
        program, {"--data-dir", data.string(), "--model", "tiny", "runtime", "prompt", "Hello"},
        env);
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_FALSE(answer.out.empty());
    // The path keeps its "bin/.." because the program builds it from its own folder and logs it
    // that way; a tidied path would not be found in the text. Its presence shows that the moved
    // tree's server answered.
    const std::string server = (moved / "bin/../lib/Sorvanel/llama.cpp/llama-server").string();
    EXPECT_NE(answer.err.find("inference backend found"), std::string::npos) << answer.err;
    EXPECT_NE(answer.err.find(server), std::string::npos) << answer.err;

    // The desktop entry and the metadata pass the freedesktop checkers.
    const auto entry =
        run_installed("/usr/bin/desktop-file-validate",
                      {(moved / "share/applications" / (id + ".desktop")).string()}, {});
    EXPECT_EQ(entry.status, 0) << entry.out << entry.err;
    // The validator prints its hints even when it passes, so the output has to be empty as well.
    EXPECT_EQ(entry.out, "");
    // --no-net keeps the checker from following the web addresses in the metadata, so the result
    // does not depend on a connection.
    const auto metainfo = run_installed(
        "/usr/bin/appstreamcli",
        {"validate", "--no-net", (moved / "share/metainfo" / (id + ".metainfo.xml")).string()}, {});
    EXPECT_EQ(metainfo.status, 0) << metainfo.out << metainfo.err;
}

TEST(CliProgram, TheVoiceVerbAnswersThroughTheProgram) {
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    const auto run = run_program({"voice", "models"}, {"XDG_DATA_HOME=" + scratch.path().string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // Pins the column widths and the exact size of the first line. What follows the ~ is left
    // open.
    EXPECT_TRUE(run.out.starts_with("whisper-tiny-q5_1      32152673 bytes  ~")) << run.out;
    EXPECT_TRUE(run.out.ends_with("default: whisper-base-q5_1\n\n")) << run.out;
}

TEST(CliProgram, AReaderThatWentAwayIsNoFailure) {
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    const std::vector<std::string> env{"XDG_DATA_HOME=" + scratch.path().string()};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"model", "list"}, {"model", "catalog"}, {"help"}}) {
        // Each of these prints to a pipe nobody reads. Left to the default action, SIGPIPE would
        // end the program with 128 + 13 = 141; the expected status is 0.
        const auto run = run_program(args, env, Reader::Gone);
        EXPECT_EQ(run.status, 0) << args[0] << " " << run.err;
        EXPECT_EQ(run.err.find("error"), std::string::npos) << run.err;
    }
}

TEST(CliProgram, AConsoleRunWorksWhileTheWindowIsOpenOnTheSameFolder) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    // No data folder is given on purpose: both runs must find the same default one below this
    // path, com.sorvanel.desktop.
    const std::vector<std::string> env{"XDG_DATA_HOME=" + scratch.path().string(),
                                       "SORVANEL_LOG=debug"};
    const fs::path log_file = scratch.path() / "com.sorvanel.desktop" / "logs" / "sorvanel.log";
    const pid_t window = fork();
    if (window == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        exec_program({}, env);
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Waits until the window has logged work on its database, so the console does not arrive
    // before it is in use.
    while (read_file(log_file).find("applied database migration version=3") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(read_file(log_file).find("starting Sorvanel"), std::string::npos)
        << "the window did not start";

    // The window holds the single-copy lock and the database; the console
    // takes neither lock and shares the database.
    const auto list = run_program({"model", "list"}, env);
    EXPECT_EQ(list.status, 0) << list.err;
    // The exact text also shows that no log line slipped into standard output at the debug level.
    EXPECT_EQ(list.out, "no models installed\n");
    const auto catalog = run_program({"model", "catalog", "--policy", "safe"}, env);
    EXPECT_EQ(catalog.status, 0) << catalog.err;

    int status = 0;
    // With WNOHANG, 0 means that the child is still running. Had the window ended, its pid would
    // come back, and the console runs would have proved nothing about sharing.
    EXPECT_EQ(waitpid(window, &status, WNOHANG), 0) << "the window ended meanwhile";
    kill(window, SIGTERM);
    waitpid(window, &status, 0);
}
