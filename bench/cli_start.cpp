// How long a console run takes from start to exit: `model catalog` (the
// catalogue with a verdict for this machine) and `hardware` (the machine
// block, which looks for the inference server and asks it for its options),
// each against `--version`, which builds nothing, measured in the same run.
// Every run is a fresh process; the figure is the median of 20.

#include "sorvanel/test_support/scratch_folder.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <cstdio>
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
double run_once(std::vector<std::string> args) {
    args.insert(args.begin(), SORVANEL_BINARY);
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
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

double median_ms(const std::vector<std::string>& args) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const double ms = run_once(args);
        if (ms < 0) return -1;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
}

int run() {
    sorvanel::test_support::ScratchFolder scratch("bench-cli");
    const std::string data = (scratch.path() / "data").string();
    // The data folder exists before the timed runs, as on any machine that
    // has run the program once.
    if (run_once({"--data-dir", data, "model", "list"}) < 0) {
        std::fprintf(stderr, "cli_start: the console did not run\n");
        return 1;
    }
    const double version = median_ms({"--version"});
    const double catalog = median_ms({"--data-dir", data, "model", "catalog"});
    const double hardware = median_ms({"--data-dir", data, "hardware"});
    if (version < 0 || catalog < 0 || hardware < 0) {
        std::fprintf(stderr, "cli_start: a console run failed\n");
        return 1;
    }
    std::printf("cli_start: --version %.1f ms (median of %d)\n", version, kRuns);
    std::printf("cli_start: model catalog %.1f ms, hardware %.1f ms (medians of %d)\n", catalog,
                hardware, kRuns);
    std::printf("ratio model-catalog/version: %.2f (goal: at most 1.50, and at most 30 ms)\n",
                catalog / version);
    std::printf("ratio hardware/version: %.2f\n", hardware / version);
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
