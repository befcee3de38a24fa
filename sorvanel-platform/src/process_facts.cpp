#include "sorvanel/platform/process_facts.hpp"

#include "exe_link.hpp"

#include "sorvanel/core/decimal.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/platform/file.hpp"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sorvanel::platform {
namespace {

// /proc texts read here are a few hundred bytes; the cap only bounds a
// surprise.
constexpr std::size_t kMaxProcFileBytes = core::kMiB;

// /proc/<pid> opened as a folder. Every fact read through it belongs to the
// same process: once that process is gone, reads fail instead of reaching a
// newer process that was given the same id.
class ProcDir {
public:
    explicit ProcDir(std::uint32_t pid)
        : m_fd(pid == 0 ? Fd() : open_fd("/proc/" + std::to_string(pid), O_RDONLY | O_DIRECTORY)) {}
    bool open() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    std::optional<std::string> read(const std::string& name) const {
        return try_read_file_at(m_fd, name, kMaxProcFileBytes);
    }

private:
    Fd m_fd;
};

// Seconds since the epoch at which the machine booted ("btime" in
// /proc/stat). Read once: the kernel moves it when the wall clock is set,
// and a process's start time must not change between two of our calls.
std::optional<std::uint64_t> boot_time() {
    static std::once_flag once;
    static std::optional<std::uint64_t> value;
    std::call_once(once, [] {
        const auto text = try_read_file("/proc/stat", kMaxProcFileBytes);
        if (!text) return;
        std::istringstream lines(*text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.starts_with("btime ")) {
                value = core::parse_decimal<std::uint64_t>(std::string_view(line).substr(6));
                return;
            }
        }
    });
    return value;
}

std::uint64_t ticks_per_second() {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

bool is_gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::optional<std::uint64_t> start_time_of(const StatLine& stat) {
    const auto boot = boot_time();
    if (!boot) return std::nullopt;
    return *boot + stat.start_ticks / ticks_per_second();
}

std::optional<StatLine> read_stat(const ProcDir& dir) {
    if (!dir.open()) return std::nullopt;
    const auto text = dir.read("stat");
    if (!text) return std::nullopt;
    auto stat = parse_stat_line(*text);
    if (!stat || is_gone(stat->state)) return std::nullopt;
    return stat;
}

std::optional<std::string> read_exe(const ProcDir& dir) {
    return detail::read_exe_link(dir.fd(), "exe");
}

}  // namespace

std::optional<StatLine> parse_stat_line(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // Fields after the command name start at field 3 (the state).
    StatLine line;
    int field = 3;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        const std::string_view word = rest.substr(0, end);
        if (field == 3) {
            if (word.size() != 1) return std::nullopt;
            line.state = word[0];
        } else if (field == 22) {
            const auto ticks = core::parse_decimal<std::uint64_t>(word);
            if (!ticks) return std::nullopt;
            line.start_ticks = *ticks;
            return line;
        }
        ++field;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::getuid()); }

std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
    const ProcDir dir(pid);
    const auto stat = read_stat(dir);
    if (!stat) return std::nullopt;
    const auto start = start_time_of(*stat);
    struct stat owner;
    if (!start || ::fstat(dir.fd(), &owner) != 0) return std::nullopt;
    auto exe = read_exe(dir);
    // Read the state once more: a process that ended meanwhile is gone.
    if (!read_stat(dir)) return std::nullopt;
    return ProcessFacts{*start, std::move(exe), static_cast<std::uint32_t>(owner.st_uid)};
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    const auto stat = read_stat(ProcDir(pid));
    if (!stat) return std::nullopt;
    return start_time_of(*stat);
}

bool process_alive(std::uint32_t pid) { return read_stat(ProcDir(pid)).has_value(); }

std::optional<std::uint64_t> process_resident_bytes(std::uint32_t pid) {
    const ProcDir dir(pid);
    if (!read_stat(dir)) return std::nullopt;
    const auto text = dir.read("statm");
    if (!text) return std::nullopt;
    // "size resident shared ...", in pages.
    std::istringstream words(*text);
    std::uint64_t size = 0, resident = 0;
    if (!(words >> size >> resident)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::optional<std::uint64_t> parse_recoverable_bytes(std::string_view status_text) {
    // Lines such as "RssAnon:\t  123456 kB"; both must be present.
    std::optional<std::uint64_t> anon, shmem;
    while (!status_text.empty()) {
        const auto end = status_text.find('\n');
        const std::string_view line = status_text.substr(0, end);
        status_text.remove_prefix(end == std::string_view::npos ? status_text.size() : end + 1);
        std::optional<std::uint64_t>* target = nullptr;
        if (line.starts_with("RssAnon:")) target = &anon;
        if (line.starts_with("RssShmem:")) target = &shmem;
        if (target == nullptr) continue;
        std::string_view value = line.substr(line.find(':') + 1);
        const auto first = value.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::nullopt;
        value.remove_prefix(first);
        if (!value.ends_with(" kB")) return std::nullopt;
        const auto kib = core::parse_decimal<std::uint64_t>(value.substr(0, value.size() - 3));
        if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
        *target = *kib * 1024;
    }
    if (!anon || !shmem || *anon > UINT64_MAX - *shmem) return std::nullopt;
    return *anon + *shmem;
}

std::optional<std::uint64_t> process_recoverable_bytes(std::uint32_t pid) {
    const ProcDir dir(pid);
    if (!read_stat(dir)) return std::nullopt;
    const auto text = dir.read("status");
    if (!text) return std::nullopt;
    return parse_recoverable_bytes(*text);
}

bool kill_process(std::uint32_t pid, std::uint64_t expected_start_time) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pidfd.valid()) {
        if (errno != ENOSYS) return false;
        // Kernels before 5.3 have no pidfd: check and signal by id, which
        // leaves only the short gap between the two.
        return process_start_time(pid) == expected_start_time &&
               ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
    }
    // The pidfd now names one process for good; check that it is the one
    // that started at the expected time before signalling through it.
    const bool same = process_start_time(pid) == expected_start_time;
    return same && ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
}

namespace detail {

std::optional<std::string> read_exe_link(int dir_fd, const char* name) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir_fd, name, buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    constexpr std::string_view kDeleted = " (deleted)";
    if (buffer.ends_with(kDeleted)) buffer.resize(buffer.size() - kDeleted.size());
    return buffer;
}

}  // namespace detail

}  // namespace sorvanel::platform
