#pragma once

// Facts about any process by its id, read from /proc, and a kill that cannot
// hit a process that merely reuses an id.
//
// A process's start time is the boot time plus its start tick, in whole
// seconds since the Unix epoch. The boot time is read once per program run,
// so the same process gives the same number on every call; a later process
// that reuses the id gives a later one. A process that has ended but not yet
// been reaped (a zombie) counts as gone everywhere here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::platform {

struct ProcessFacts {
    std::uint64_t start_time = 0;  // Unix seconds
    // The executable's path, without the " (deleted)" the kernel appends to
    // a replaced file; absent when the system does not tell (another user's
    // process, a kernel thread).
    std::optional<std::string> exe;
    std::uint32_t uid = 0;  // the owner of the process
};

std::uint32_t current_pid();
// Our own real user id.
std::uint32_t current_uid();

// Nothing when no running process has this id.
std::optional<ProcessFacts> process_facts(std::uint32_t pid);
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
bool process_alive(std::uint32_t pid);
// Resident memory in bytes; nothing when the process is gone or unreadable.
std::optional<std::uint64_t> process_resident_bytes(std::uint32_t pid);
// The resident memory that ending the process gives back to the machine: its
// anonymous and shared pages (RssAnon + RssShmem). Pages of mapped files are
// left out, since the kernel already counts them as available memory.
// Nothing when the process is gone or the figures cannot be read.
std::optional<std::uint64_t> process_recoverable_bytes(std::uint32_t pid);
// The same from the text of /proc/<pid>/status. Exposed for tests.
std::optional<std::uint64_t> parse_recoverable_bytes(std::string_view status_text);

// Sends SIGKILL to `pid` only while it is still the process that started at
// `expected_start_time`: the process is pinned with a pidfd first and its
// start time checked after that, so a reused id is never hit. True when the
// signal was sent.
bool kill_process(std::uint32_t pid, std::uint64_t expected_start_time);

// Parses the text of /proc/<pid>/stat: the process state letter and the
// start tick (field 22), read after the last ")" because the command name
// may itself hold ")" and blanks. Exposed for tests.
struct StatLine {
    char state = '?';
    std::uint64_t start_ticks = 0;
};
std::optional<StatLine> parse_stat_line(std::string_view text);

}  // namespace sorvanel::platform
