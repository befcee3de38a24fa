#pragma once

// Starting the programs a benchmark compares, and measuring them from outside:
// the time until a child prints its first line, and the memory of a child
// together with every process it started (WebKit's web and network processes).

#include "sorvanel/test_support/process_tree.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sorvanel::bench {

// The environment of a program started as a new user whose every folder lies
// below `root`, and `extra` on top.
inline std::vector<std::string> user_folders_below(const std::string& root,
                                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {
        "APPDATA=" + root + "/roaming", "LOCALAPPDATA=" + root + "/local",
        "XDG_DATA_HOME=" + root + "/data", "XDG_CACHE_HOME=" + root + "/cache",
        "XDG_CONFIG_HOME=" + root + "/config"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Runs a program found on PATH to its end; what it printed on standard
// output, or nothing when it could not start or did not exit with 0.
inline std::optional<std::string> run_for_output(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    bool ok = false;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::close(out[0]);
    if (!ok) return std::nullopt;
    return text;
}

// A started child whose standard output is a pipe; killed and reaped when it goes.
class BenchChild {
public:
    // `env` entries are "NAME=value", added to ours.
    BenchChild(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        m_started = std::chrono::steady_clock::now();
        m_started_wall = std::chrono::system_clock::now();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~BenchChild() {
        end();
        ::close(m_out);
    }
    BenchChild(const BenchChild&) = delete;
    BenchChild& operator=(const BenchChild&) = delete;

    pid_t pid() const { return m_pid; }

    // Milliseconds from the fork to the child's first output; nothing when it
    // ended without printing.
    std::optional<double> ms_to_first_output() {
        char buf[256];
        if (::read(m_out, buf, sizeof buf) <= 0) return std::nullopt;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                         m_started)
            .count();
    }

    // Milliseconds from the fork to the wall-clock time `epoch_ms` (since the
    // epoch), as a page's paint timing reports it.
    double ms_until_epoch(double epoch_ms) const {
        const std::chrono::duration<double, std::milli> since_epoch =
            m_started_wall.time_since_epoch();
        return epoch_ms - since_epoch.count();
    }

    // The rest of the first line of output that starts with `prefix`, read
    // for at most `limit`; nothing when none came.
    std::optional<std::string> line_after(std::string_view prefix,
                                          std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (std::size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{m_out, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            m_pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Kills the child and waits, up to 10 s, until the processes it started
    // (WebKit's web and network processes) are gone too, so that nothing of
    // it still runs while the next program is measured.
    void end() {
        if (m_pid <= 0) return;
        const auto started = test_support::descendants(m_pid);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const auto& process : started) {
            while (test_support::still_running(process) && std::chrono::steady_clock::now() < until)
                ::usleep(5000);
            if (test_support::still_running(process)) ::kill(process.pid, SIGKILL);
        }
    }

    // Waits for a child that ends by itself; true when it ended well.
    bool wait() {
        int status = 0;
        const bool ok =
            ::waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        m_pid = -1;
        return ok;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::system_clock::time_point m_started_wall;
    std::string m_pending;  // output read but not yet taken as lines
};

// Proportional set size in KiB, summed over `root` and all its descendants.
inline std::uint64_t tree_pss_kib(pid_t root) {
    std::vector<pid_t> tree{root};
    for (const auto& entry : test_support::descendants(root)) tree.push_back(entry.pid);
    std::uint64_t total = 0;
    for (const pid_t pid : tree) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0) total += std::strtoull(line.c_str() + 4, nullptr, 10);
    }
    return total;
}

}  // namespace sorvanel::bench
