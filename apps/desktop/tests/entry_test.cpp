// The program's entry, driven through the real binary where the way of
// running is the point, and through its functions where a table says more.

#include "app/entry.hpp"

#include "cli/words.hpp"

#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace sorvanel::desktop;

namespace {

// Keeps what one run of the program leaves behind. A status of -1 means there was no exit code,
// because the pipe could not be made or a signal ended the process.
struct Outcome {
    int status = -1;
    std::string err;
};

// Runs the program with `args` and extra environment, capturing standard error.
Outcome run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int errpipe[2];
    if (pipe(errpipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(errpipe[1], 2);
        close(errpipe[0]);
        // Descriptor 2 is now the child's own copy of the write end, so both originals can go.
        close(errpipe[1]);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        // putenv keeps the pointer instead of copying the text. That holds here because `env`
        // lives in the child's memory until execv replaces it.
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(SORVANEL_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SORVANEL_BINARY, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream flushing inherited
        // from the test process, and 127 differs from the codes the tests expect, 0 and 2.
        _exit(127);
    }
    // While the parent holds a write end open, read never reports end of file and the loop below
    // would hang.
    close(errpipe[1]);
    Outcome out;
    char buf[512];
    ssize_t n;
    // Drain before waiting: a child that fills the pipe blocks in write, and waiting for it first
    // would deadlock.
    while ((n = read(errpipe[0], buf, sizeof buf)) > 0)
        out.err.append(buf, static_cast<std::size_t>(n));
    close(errpipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Starts a harmless process to stand in for a parent or a server. It is a child of the test, so
// the test has to reap it, and the 30 seconds bound how long one can linger after a failed test.
pid_t spawn_sleep() {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Returns 0 when the probe finds nothing. The start time is fixed at fork and survives exec, so it
// does not matter whether the child has become sleep yet.
std::uint64_t start_time_of(pid_t pid) {
    // Field 22 of /proc/<pid>/stat in clock ticks, as the guard compares it,
    // comes from the same probe the program uses.
    const auto probe = sorvanel::llama::ownership::probe_process(static_cast<std::uint32_t>(pid));
    return probe ? probe->start_time : 0;
}

// Polls every 20 ms without blocking, and works only for children of the calling process. True
// means the child has been reaped, so its pid must not be waited for or signalled afterwards.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(WantsCli, SkipsOptionValuesAndFindsVerbsOrHelpWords) {
    struct Case {
        std::vector<std::string> args;
        bool console;
    } cases[] = {
        {{}, false},
        {{"--model", "chat"}, false},
        {{"chat", "--model", "x"}, true},
        {{"--open", "settings"}, false},
        {{"-V"}, true},
        {{"help"}, true},
        {{"--data-dir"}, false},
        {{"--data-dir", "/tmp/x", "model", "list"}, true},
        {{"--model=chat"}, false},
        {{"CHAT"}, false},
        {{"--policy", "safe", "--version"}, true},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Either word list is enough to choose the console. In `--policy safe --version`, "safe"
        // is skipped as a value and `--version` then matches, while in `--model chat` the verb is
        // itself the value and does not count.
        const bool console =
            cli::wants_cli(c.args, cli::kConsoleVerbs) || cli::wants_cli(c.args, cli::kHelpWords);
        EXPECT_EQ(console, c.console);
    }
}

TEST(ChosenDataDir, TheLastFolderGivenWinsAndAnOptionsValueIsNoFolder) {
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> folder;
    } cases[] = {
        {{}, std::nullopt},
        {{"--data-dir", "a"}, "a"},
        {{"--data-dir", "a", "--open", "models", "--data-dir", "b"}, "b"},
        {{"--model", "--data-dir", "a"}, std::nullopt},  // the model's id, then a stray word
        {{"--data-dir"}, std::nullopt},
        {{"model", "list", "--data-dir", "c"}, "c"},
        {{"model", "list", "--data-dir"}, std::nullopt},  // the console reports it
        // The console does not know --open: its value is no option of its own.
        {{"model", "--open", "--data-dir", "d"}, "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // With no verb, `--model --data-dir a` uses up `--data-dir` as the model's value and
        // yields no folder. After the verb `model`, the unknown `--open` takes nothing, so
        // `--data-dir d` still counts.
        const auto chosen = lib::chosen_data_dir(c.args);
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->string()) : std::nullopt, c.folder);
    }
}

// The last guard case is 2^64, one more than 64 bits can hold, and "+" is a sign without digits.
// Both must be refused as wrong arguments, not read as some number.
TEST(SubprocessModes, WrongArgumentsPrintTheUsageLineAndEndWithTwo) {
    const std::string worker_usage = "usage: __sorvanel-pdf-worker text|pages <path>\n";
    const std::string guard_usage =
        "usage: __sorvanel-backend-guard <parent pid> <backend pid> <backend start time>\n";
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{"__sorvanel-pdf-worker"}, worker_usage},
        {{"__sorvanel-pdf-worker", "text"}, worker_usage},
        {{"__sorvanel-pdf-worker", "TEXT", "x"}, worker_usage},
        {{"__sorvanel-backend-guard", "1", "2"}, guard_usage},
        {{"__sorvanel-backend-guard", "1", "x", "3"}, guard_usage},
        {{"__sorvanel-backend-guard", "1", "+", "3"}, guard_usage},
        {{"__sorvanel-backend-guard", "1", "2", "18446744073709551616"}, guard_usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        const Outcome out = run_binary(c.args);
        EXPECT_EQ(out.status, 2);
        EXPECT_EQ(out.err, c.usage);
    }
    // The accepted side of the same limits: a sign followed by digits, and 2^64 - 1, the largest
    // value that fits.
    EXPECT_EQ(lib::parse_guard_number("+42"), 42u);
    EXPECT_EQ(lib::parse_guard_number("18446744073709551615"), 18446744073709551615u);
}

// Both sleeps are children of the test process, and the guard knows them only by the numbers it is
// given.
TEST(BackendGuard, StopsTheServerOnceItsParentIsGone) {
    const pid_t parent = spawn_sleep();
    const pid_t server = spawn_sleep();
    const std::uint64_t server_start = start_time_of(server);
    ASSERT_NE(server_start, 0u);

    const pid_t guard = fork();
    // Calling the function in a forked copy lets the test pass 50 ms, for which the command line
    // has no argument. _exit keeps the copy from running on into the remaining tests.
    if (guard == 0) {
        const std::vector<std::string> words{std::to_string(parent), std::to_string(server),
                                             std::to_string(server_start)};
        _exit(lib::run_backend_guard(words, std::chrono::milliseconds(50)));
    }
    kill(parent, SIGKILL);
    // A killed process keeps its pid as a zombie until it is reaped, so this wait is what makes
    // the parent truly disappear.
    waitpid(parent, nullptr, 0);
    EXPECT_TRUE(reaped_within(server, std::chrono::seconds(1))) << "the server outlived its parent";
    int status = 0;
    waitpid(guard, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BackendGuard, EndsWithoutKillingWhenTheServerIsAlreadyGoneOrReplaced) {
    const pid_t server = spawn_sleep();
    const std::uint64_t start = start_time_of(server);
    // A start time that does not match is another process: nothing is touched.
    const std::vector<std::string> words{std::to_string(getpid()), std::to_string(server),
                                         std::to_string(start + 1)};
    EXPECT_EQ(lib::run_backend_guard(words, std::chrono::milliseconds(10)), 0);
    EXPECT_EQ(kill(server, 0), 0) << "a process with another start time was killed";
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
}

TEST(ConsoleMode, APluginVerbRunsInTheConsoleAgainstTheDefaultDataFolder) {
    const sorvanel::test_support::ScratchFolder scratch("entry");
    const fs::path& home = scratch.path();
    // No `--data-dir` is passed, so the program must work out its default folder. Both variables
    // point into the scratch folder, where the last check looks for the result.
    const Outcome out = run_binary(
        {"plugin", "list"},
        {"APPDATA=" + home.string(), "LOCALAPPDATA=" + home.string(), "SORVANEL_LOG=off"});
    EXPECT_EQ(out.status, 0) << out.err;
    // Standard error has to be completely empty, which is why logging is switched off in the
    // environment above.
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(fs::is_directory(home / "com.sorvanel.desktop" / "plugins"));
}
