// Time from starting a process to the page's first command arriving in the
// host, for the real interface in the real window, against starting and
// ending /bin/true on the same machine in the same run.

#include "product.hpp"

#include "sorvanel/shell/shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Child mode: open the window, answer the first command by quitting.
int run_window() {
    using namespace sorvanel::shell;
    const auto dir =
        std::filesystem::temp_directory_path() / ("sorvanel-bench-" + std::to_string(getpid()));
    auto shell = Shell::create(sorvanel::desktop::product::app_context(),
                               ShellOptions{(dir / "web").string(), (dir / "cache").string()});
    Shell* s = shell.get();
    shell->set_command_handler([s](PageCall call) {
        static bool first = true;
        if (first) {
            first = false;
            std::fputs("first-invoke\n", stdout);
            std::fflush(stdout);
            s->quit();
        }
        call.reply->reject("\"benchmark\"");
    });
    shell->create_main_window();
    shell->run();
    shell.reset();
    std::filesystem::remove_all(dir);
    return 0;
}

// Milliseconds from fork to the child's first line (or its end).
double time_child(const char* path, char* const argv[], bool wait_for_line) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(path, argv);
        _exit(127);
    }
    close(fds[1]);
    double ms = -1;
    if (wait_for_line) {
        char buf[64];
        if (read(fds[0], buf, sizeof buf) > 0)
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!wait_for_line)
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    close(fds[0]);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--window") == 0) return run_window();
    if (!std::getenv("DISPLAY")) {
        std::puts("skipped: no display");
        return 0;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    char flag[] = "--window";
    char* window_argv[] = {self, flag, nullptr};
    char true_path[] = "/bin/true";
    char* true_argv[] = {true_path, nullptr};

    double best_window = 1e300, best_true = 1e300;
    for (int i = 0; i < 3; ++i) {
        const double w = time_child(self, window_argv, true);
        if (w >= 0 && w < best_window) best_window = w;
    }
    for (int i = 0; i < 20; ++i) {
        const double t = time_child(true_path, true_argv, false);
        if (t < best_true) best_true = t;
    }
    std::printf("process start to first command: %.1f ms; /bin/true: %.2f ms\n", best_window,
                best_true);
    std::printf("ratio window/true: %.1f\n", best_window / best_true);
    return 0;
}
