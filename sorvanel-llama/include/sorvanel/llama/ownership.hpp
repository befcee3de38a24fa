#pragma once

// Which inference servers this program copy started, kept on disk so that a
// later run can stop the ones a crashed copy left behind.
//
// Every running copy owns one records file in the `backends` folder, named
// "<pid>-<start time>.json" after the copy itself. The start-up sweep reads
// the files of copies that no longer run and kills the servers they list,
// but only a process that is provably the recorded server: same id, same
// start time, same user, and an executable that is known and names the same
// file. A damaged or forged records file can therefore never make us kill
// an unrelated process. Nothing in this module reports failures: a records
// file that cannot be read is empty, one that cannot be written is skipped.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::llama::ownership {

inline constexpr std::string_view kLogTarget = "sorvanel_llama::ownership";

// One started server, as its owner recorded it.
struct BackendRecord {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;  // as `probe_process` reported it after the start
    std::string exe;               // the server's path as it was started
    std::optional<std::uint16_t> port;
    bool operator==(const BackendRecord&) const = default;
};

// The process-wide records state: where this copy's records file lives and
// the path of our own executable. Unset until the start-up sweep sets it.
struct RecordsState {
    std::optional<std::string> folder;
    std::optional<std::string> executable;
};

// Holds the records lock; the state may be read and changed through it.
// Never taken twice by one thread, and no other lock is taken while held.
class RecordsLock {
public:
    RecordsState& state() { return *m_state; }

private:
    friend RecordsLock lock_records();
    RecordsLock(std::mutex& mutex, RecordsState& state) : m_guard(mutex), m_state(&state) {}
    std::unique_lock<std::mutex> m_guard;
    RecordsState* m_state;
};

// any thread
RecordsLock lock_records();

// This copy's records file, or nothing while no folder is set or our own
// process cannot be probed.
std::optional<std::string> records_path();

// The records of a file; empty when it is missing or not exactly a JSON
// array of records (keys other than the four are ignored; "port" may be
// absent or null).
std::vector<BackendRecord> read_records(const std::string& path);
// Writes through a temporary file and a rename (0600, synced); an empty list
// deletes the file. Nothing is written when an executable path is not valid
// UTF-8. A write that fails is logged and otherwise ignored.
void write_records(const std::string& path, const std::vector<BackendRecord>& records);

// Records a server right after it started, replacing an older record of the
// same pid. Does nothing when the server has already ended or no folder is
// set. any thread
void add_record(std::uint32_t pid, const std::string& exe, std::optional<std::uint16_t> port);
// Drops every record of `pid`; the last one removed deletes the file. any thread
void remove_record(std::uint32_t pid);

struct ProcessProbe {
    std::uint64_t start_time = 0;  // Unix seconds
    std::optional<std::string> exe;
};

// Nothing when no process with this id runs; no side effects.
std::optional<ProcessProbe> probe_process(std::uint32_t pid);
bool process_alive(std::uint32_t pid);
// Kills `pid` when it runs. With `expected_start_time`, only while the
// process is still the one that started then (checked after the process has
// been pinned, so a reused id is never hit). True when the kill was sent.
bool kill_process(std::uint32_t pid,
                  std::optional<std::uint64_t> expected_start_time = std::nullopt);

// The start-up sweep: registers `<data_dir>/backends` (and our executable)
// as the records folder, then, for every records file of a copy that no
// longer runs, kills the servers it lists that are provably still the
// recorded processes and deletes the file. Returns the ids it stopped.
// Never fails.
std::vector<std::uint32_t> stop_stale_backends(const std::string& data_dir);

}  // namespace sorvanel::llama::ownership
