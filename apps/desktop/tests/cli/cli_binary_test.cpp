// The console through the real program: what only a separate process shows
// (the exit status with a reader that went away, a run beside an open window
// on the same data folder, a help word that touches no data folder).

#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

enum class Reader { Present, Gone };

// Runs the program with `args` and `env` entries ("NAME=value"). With the
// reader gone, standard output is a pipe whose reading end is already
// closed, as with `| head -1` once head has ended.
Outcome run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    Reader reader = Reader::Present) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    if (reader == Reader::Gone) close(out[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        unsetenv("APPDATA");
        unsetenv("LOCALAPPDATA");
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(SORVANEL_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SORVANEL_BINARY, argv.data());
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
    if (reader == Reader::Present) drain(out[0], outcome.out);
    drain(err[0], outcome.err);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(CliProgram, TheVersionLineTouchesNoDataFolder) {
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    const auto run = run_program({"--version"}, {"XDG_DATA_HOME=" + scratch.path().string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "sorvanel-desktop 1.1.0-beta.5\n");
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(CliProgram, AReaderThatWentAwayIsNoFailure) {
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    const std::vector<std::string> env{"XDG_DATA_HOME=" + scratch.path().string()};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"model", "list"}, {"model", "catalog"}, {"help"}}) {
        const auto run = run_program(args, env, Reader::Gone);
        EXPECT_EQ(run.status, 0) << args[0] << " " << run.err;
        EXPECT_EQ(run.err.find("error"), std::string::npos) << run.err;
    }
}

TEST(CliProgram, AConsoleRunWorksWhileTheWindowIsOpenOnTheSameFolder) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    sorvanel::test_support::ScratchFolder scratch("cli-bin");
    const std::vector<std::string> env{"XDG_DATA_HOME=" + scratch.path().string(),
                                       "SORVANEL_LOG=debug", "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
    const fs::path log_file = scratch.path() / "com.sorvanel.desktop" / "logs" / "sorvanel.log";
    const pid_t window = fork();
    if (window == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        unsetenv("APPDATA");
        unsetenv("LOCALAPPDATA");
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        execl(SORVANEL_BINARY, SORVANEL_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (read_file(log_file).find("applied database migration version=3") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);

    // The window holds the single-copy lock and the database; the console
    // takes neither lock and shares the database.
    const auto list = run_program({"model", "list"}, env);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "no models installed\n");
    const auto catalog = run_program({"model", "catalog", "--policy", "safe"}, env);
    EXPECT_EQ(catalog.status, 0) << catalog.err;

    int status = 0;
    EXPECT_EQ(waitpid(window, &status, WNOHANG), 0) << "the window ended meanwhile";
    kill(window, SIGTERM);
    waitpid(window, &status, 0);
}
