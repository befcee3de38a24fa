#include "sorvanel/llama/ownership.hpp"

// The sweep trusts nothing it reads from a records file. A record only names
// a process; before anything is killed the live process must match it on
// every fact we can check (id, start time, our own user, and the executable
// resolved to the same file), and the kill itself re-checks the start time
// after pinning the process with a pidfd. A records file that lists an
// unrelated process, or a process id that has since been reused, leads to
// the file being deleted and nothing else.

#include "sorvanel/core/decimal.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/platform/process_facts.hpp"

#include <filesystem>

namespace sorvanel::llama::ownership {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

struct Records {
    std::mutex mutex;
    RecordsState state;  // guarded by mutex
};

Records& records() {
    static Records instance;
    return instance;
}

// The records file of this program copy, for a lock holder.
std::optional<std::string> records_path_locked(const RecordsState& state) {
    if (!state.folder) return std::nullopt;
    const auto own = probe_process(platform::current_pid());
    if (!own) return std::nullopt;
    return (fs::path(*state.folder) / (std::to_string(platform::current_pid()) + "-" +
                                       std::to_string(own->start_time) + ".json"))
        .string();
}

// A records file lists a handful of servers; anything far larger was not
// written by us.
constexpr std::size_t kMaxRecordsBytes = core::kMiB;

struct Owner {
    std::uint32_t pid;
    std::uint64_t start_time;
};

// "<pid>-<start time>.json"; anything else is not a records file.
std::optional<Owner> owner_of(const fs::path& file) {
    if (file.extension() != ".json") return std::nullopt;
    const std::string stem = file.stem().string();
    const auto hyphen = stem.find('-');
    if (hyphen == std::string::npos) return std::nullopt;
    const auto pid = core::parse_decimal<std::uint32_t>(std::string_view(stem).substr(0, hyphen),
                                                        core::PlusSign::Accepted);
    const auto start = core::parse_decimal<std::uint64_t>(std::string_view(stem).substr(hyphen + 1),
                                                          core::PlusSign::Accepted);
    if (!pid || !start) return std::nullopt;
    return Owner{*pid, *start};
}

// Each path in its canonical form when it has one, as written otherwise.
bool same_file(const std::string& a, const std::string& b) {
    const auto canonical_or_written = [](const std::string& p) {
        std::error_code ec;
        fs::path c = fs::canonical(p, ec);
        return ec ? fs::path(p) : c;
    };
    return canonical_or_written(a) == canonical_or_written(b);
}

// Whether the live process `record.pid` is provably the recorded server.
bool is_recorded_server(const BackendRecord& record) {
    const auto facts = platform::process_facts(record.pid);
    return facts && facts->start_time == record.start_time &&
           facts->uid == platform::current_uid() && facts->exe &&
           same_file(*facts->exe, record.exe);
}

std::string id_list(const std::vector<std::uint32_t>& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(ids[i]);
    }
    return text + "]";
}

// The pretty-printed file; nothing when an executable path is not UTF-8.
std::optional<std::string> encode_records(const std::vector<BackendRecord>& list) {
    json::Json array = json::Json::array();
    for (const auto& record : list) {
        if (!core::text::is_valid_utf8(record.exe)) return std::nullopt;
        json::Json object = json::Json::object();
        object["pid"] = record.pid;
        object["start_time"] = record.start_time;
        object["exe"] = record.exe;
        object["port"] = json::opt(record.port);
        array.push_back(std::move(object));
    }
    return json::dump_pretty(array);
}

}  // namespace

RecordsLock lock_records() { return RecordsLock(records().mutex, records().state); }

std::optional<std::string> records_path() {
    std::optional<std::string> folder;
    {
        auto lock = lock_records();
        folder = lock.state().folder;
    }
    return records_path_locked(RecordsState{folder, std::nullopt});
}

std::vector<BackendRecord> read_records(const std::string& path) {
    const auto text = platform::try_read_file(path, kMaxRecordsBytes);
    if (!text) return {};
    try {
        const json::Document doc = json::parse_strict(*text);
        if (!doc.root().is_array()) return {};
        std::vector<BackendRecord> list;
        for (std::size_t i = 0; i < doc.root().size(); ++i) {
            // Appended, not "/" + text: GCC 12 at -O3 misreads that insert as
            // an overlapping copy (-Werror=restrict).
            std::string pointer = "/";
            pointer.append(std::to_string(i));
            const json::ObjectReader reader(doc.root()[i], &doc, pointer);
            BackendRecord record;
            record.pid = reader.u32("pid");
            record.start_time = reader.u64("start_time");
            record.exe = reader.string("exe");
            if (reader.has("port")) record.port = reader.u16("port");
            list.push_back(std::move(record));
        }
        return list;
    } catch (const json::JsonError&) {
        return {};  // a damaged file holds no records we could trust
    }
}

void write_records(const std::string& path, const std::vector<BackendRecord>& list) {
    std::error_code ignored;
    if (list.empty()) {
        fs::remove(path, ignored);
        return;
    }
    const auto bytes = encode_records(list);
    if (!bytes) return;
    // A record that cannot be written costs only the clean-up after a crash,
    // so the server start that asked for it goes on; the failure is logged,
    // never reported to the caller.
    try {
        const fs::path target(path);
        if (target.has_parent_path()) platform::create_private_folders(target.parent_path());
        platform::replace_file(target, *bytes, platform::KeepMode::No,
                               platform::Links::ReplaceLink);
    } catch (const platform::FileError& error) {
        core::log::warn(kLogTarget, "cannot write the backend records",
                        {{"error", error.display()}});
    }
}

void add_record(std::uint32_t pid, const std::string& exe, std::optional<std::uint16_t> port) {
    const auto server = probe_process(pid);
    if (!server) return;
    auto lock = lock_records();
    const auto path = records_path_locked(lock.state());
    if (!path) return;
    auto list = read_records(*path);
    std::erase_if(list, [&](const BackendRecord& r) { return r.pid == pid; });
    list.push_back(BackendRecord{pid, server->start_time, exe, port});
    write_records(*path, list);
}

void remove_record(std::uint32_t pid) {
    auto lock = lock_records();
    const auto path = records_path_locked(lock.state());
    if (!path) return;
    auto list = read_records(*path);
    std::erase_if(list, [&](const BackendRecord& r) { return r.pid == pid; });
    write_records(*path, list);
}

std::optional<ProcessProbe> probe_process(std::uint32_t pid) {
    const auto facts = platform::process_facts(pid);
    if (!facts) return std::nullopt;
    return ProcessProbe{facts->start_time, facts->exe};
}

bool process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

bool kill_process(std::uint32_t pid, std::optional<std::uint64_t> expected_start_time) {
    const auto started = platform::process_start_time(pid);
    if (!started) return false;
    return platform::kill_process(pid, expected_start_time.value_or(*started));
}

std::vector<std::uint32_t> stop_stale_backends(const std::string& data_dir) {
    const fs::path folder = fs::path(data_dir) / "backends";
    const auto executable = platform::own_executable_path();
    {
        auto lock = lock_records();
        lock.state().folder = folder.string();
        if (executable) lock.state().executable = executable;
    }

    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return {};
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        // Only plain files we could have written; a link or folder that
        // merely carries the name is left alone.
        std::error_code status_error;
        if (entries->is_symlink(status_error) || !entries->is_regular_file(status_error)) continue;
        files.push_back(entries->path());
    }

    std::vector<std::uint32_t> stopped;
    for (const auto& file : files) {
        const auto owner = owner_of(file.filename());
        if (!owner) continue;
        const auto running = probe_process(owner->pid);
        if (running && running->start_time == owner->start_time) continue;  // that copy still runs

        for (const auto& record : read_records(file.string())) {
            if (!is_recorded_server(record)) continue;
            if (kill_process(record.pid, record.start_time)) {
                core::log::warn(kLogTarget, "stopped a backend left running by an earlier session",
                                {{"pid", record.pid}});
                stopped.push_back(record.pid);
            }
        }
        write_records(file.string(), {});
    }
    if (!stopped.empty())
        core::log::warn("sorvanel_desktop", "stopped inference backends left by an earlier session",
                        {core::log::Field::raw("stopped", id_list(stopped))});
    return stopped;
}

}  // namespace sorvanel::llama::ownership
