// How long a console run takes from start to exit: `model catalog` (the
// catalogue with a verdict for this machine) and `hardware` (the machine
// block, which looks for the inference server and asks it for its options),
// each against `sqlite3 -version`, the start of a small program on the same
// database library, measured in the same run. Every run is a fresh process;
// the figures are medians of 20 rounds.

#include "timing.hpp"

#include "sorvanel/test_support/scratch_folder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kRuns = 20;

// Milliseconds from spawning the program to reaping it; negative when it did
// not end with status 0.
double run_once(std::vector<std::string> args, const char* program = SORVANEL_BINARY) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

int run() {
    sorvanel::test_support::ScratchFolder scratch("bench-cli");
    const std::string data = (scratch.path() / "data").string();
    // The data folder exists before the timed runs, as on any machine that
    // has run the program once.
    if (run_once({"--data-dir", data, "model", "catalog"}) < 0) {
        std::fprintf(stderr, "cli_start: the console did not run\n");
        return 1;
    }
    // One round runs each once, so a machine that gets busier or quieter
    // weighs on all alike; the reference is the start of another small
    // program on the same database library.
    std::vector<double> version, catalog, hardware, sqlite;
    for (int i = 0; i < kRuns; ++i) {
        version.push_back(run_once({"--version"}));
        catalog.push_back(run_once({"--data-dir", data, "model", "catalog"}));
        hardware.push_back(run_once({"--data-dir", data, "hardware"}));
        sqlite.push_back(run_once({"-version"}, "sqlite3"));
    }
    for (const auto* figures : {&version, &catalog, &hardware, &sqlite}) {
        if (std::any_of(figures->begin(), figures->end(), [](double ms) { return ms < 0; })) {
            std::printf("failed: a console run (or sqlite3 -version) did not end well\n");
            return 1;
        }
    }
    const auto v = sorvanel::bench::spread_of(version);
    const auto c = sorvanel::bench::spread_of(catalog);
    const auto h = sorvanel::bench::spread_of(hardware);
    const auto q = sorvanel::bench::spread_of(sqlite);
    std::printf("medians of %d rounds, with ranges:\n", kRuns);
    sorvanel::bench::print_spread("sorvanel --version", v);
    sorvanel::bench::print_spread("sorvanel model catalog", c);
    sorvanel::bench::print_spread("sorvanel hardware", h);
    sorvanel::bench::print_spread("sqlite3 -version", q);
    std::printf("ratio --version/sqlite3 -version: %.2f (goal: at most 3)\n", v.median / q.median);
    std::printf("ratio model-catalog/sqlite3 -version: %.2f (goal: at most 5)\n",
                c.median / q.median);
    std::printf("ratio hardware/sqlite3 -version: %.2f\n", h.median / q.median);
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cli_start: %s\n", error.what());
        return 1;
    }
}
