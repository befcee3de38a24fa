#pragma once

// Small file systems for tests of a full disk: tmpfs mounts made in a child
// process with a mount namespace of its own, so nothing outside the test
// sees them and they vanish with it.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvanel::test_support {

// What a child reports when the system does not allow the small disk.
inline constexpr std::string_view kSmallDiskSkip = "SKIP: ";

// Runs `scenario` in a child process and returns what it reported: empty
// when everything held, otherwise what did not. Expectations cannot cross
// the fork, so the scenario describes its own failures.
inline std::string in_child(const std::function<std::string()>& scenario) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string report;
        try {
            report = scenario();
        } catch (const std::exception& error) {
            report = std::string("unexpected error: ") + error.what();
        }
        const ssize_t ignored = ::write(pipe_fds[1], report.data(), report.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not end normally";
    return report;
}

// Inside `in_child`: a private mount namespace with a tmpfs of `size` over
// `folder`. Returns a skip report when the system does not allow it.
inline std::string mount_small_disk(const std::filesystem::path& folder, std::string_view size) {
    const std::string skip(kSmallDiskSkip);
    if (::unshare(CLONE_NEWNS) != 0) return skip + "no mount namespace here";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return skip + "mounts cannot be made private";
    const std::string options = "size=" + std::string(size) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return skip + "tmpfs cannot be mounted";
    return "";
}

// Writes into `file` until the file system has no byte left.
inline void fill_disk(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

// Skips the test on a skip report, and otherwise expects an empty one.
inline void check_small_disk_report(const std::string& report) {
    if (report.rfind(kSmallDiskSkip, 0) == 0) GTEST_SKIP() << report.substr(kSmallDiskSkip.size());
    EXPECT_EQ(report, "");
}

}  // namespace sorvanel::test_support
