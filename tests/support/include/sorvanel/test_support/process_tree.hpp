#pragma once

// The processes below a process, read from the parent links in /proc, each
// with its start tick so that a later process reusing an id is never taken
// for the one that was seen. Tests use it to check that nothing a killed
// program started outlives it; benchmarks to sum a program's memory over
// the processes it started.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace sorvanel::test_support {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    std::uint64_t start_ticks = 0;
    std::string command;  // the command line, arguments joined by blanks
};

// A file of /proc/<pid>, or nothing once the process is gone. Read with
// read(2): a process that ends while its file is read makes read fail with
// ESRCH, which a file stream would throw out of its iterator.
inline std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// The entry of `pid`, or nothing when no such process exists.
inline std::optional<ProcessEntry> read_process(pid_t pid) {
    const auto stat = read_proc_file(pid, "stat");
    if (!stat) return std::nullopt;
    const std::string& text = *stat;
    // The command name may hold blanks and ")": the fields start after the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    ProcessEntry entry;
    entry.pid = pid;
    rest >> entry.state >> entry.parent;
    std::string skipped;
    for (int field = 5; field < 22 && rest; ++field) rest >> skipped;  // fields 5..21
    rest >> entry.start_ticks;
    if (!rest) return std::nullopt;
    std::string args = read_proc_file(pid, "cmdline").value_or("");
    for (char& c : args)
        if (c == '\0') c = ' ';
    while (!args.empty() && args.back() == ' ') args.pop_back();
    entry.command = std::move(args);
    return entry;
}

// Every process below `root` (not `root` itself), found through the parent links.
inline std::vector<ProcessEntry> descendants(pid_t root) {
    std::vector<ProcessEntry> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* item = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(item->d_name));
            if (pid <= 0) continue;
            if (auto entry = read_process(pid)) all.push_back(std::move(*entry));
        }
        ::closedir(proc);
    }
    std::vector<ProcessEntry> below;
    std::vector<pid_t> parents{root};
    for (std::size_t i = 0; i < parents.size(); ++i)
        for (const auto& entry : all)
            if (entry.parent == parents[i]) {
                below.push_back(entry);
                parents.push_back(entry.pid);
            }
    return below;
}

// Whether the process that `entry` saw still runs: same id, same start, and
// not a zombie waiting to be reaped.
inline bool still_running(const ProcessEntry& entry) {
    const auto now = read_process(entry.pid);
    return now && now->start_ticks == entry.start_ticks && now->state != 'Z' && now->state != 'X';
}

}  // namespace sorvanel::test_support
