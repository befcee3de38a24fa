/*
 * Checks the records that tie started backend processes to the program copy that started them, and
 * the sweep that stops backends whose copy has ended. Real /bin/sleep children play the servers,
 * so process ids, start times and exit statuses come from the operating system. Adding and
 * removing change a JSON file named after the owner's process id and start time. The sweep takes
 * the owner from that name, compares each record with the live process, kills on a match and
 * deletes the file. The records folder is process-wide state and must be set before anything is
 * recorded, either directly or by the sweep.
 */
#include "sorvanel/llama/ownership.hpp"

#include "sorvanel/core/companion.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/platform/process_facts.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <stdlib.h>

namespace sorvanel::llama::ownership {
namespace {

namespace fs = std::filesystem;
using platform::Child;
using platform::ExitStatus;

// Reads in binary, so comparisons see the exact bytes. A file that cannot be opened gives an empty
// string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Bypasses write_records, so tests can store malformed content. The temporary stream closes at the
// end of the statement, so the bytes are there for the next read.
void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sleeps for 1000 seconds, far longer than a test takes, so an earlier end means that something
// stopped it.
Child sleeper() {
    platform::SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"1000"};
    return platform::spawn(options);
}

// Call this while the child has not been reaped. Afterwards there is no start time to read and
// value() throws.
std::uint64_t start_of(const Child& child) {
    return platform::process_start_time(child.pid()).value();
}

// A data folder of its own per test; the process-wide records state is
// cleared before and after, so tests do not see each other's folder.
class Ownership : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.emplace("ownership");
        data = scratch->path();
        // Only the path is set, the folder is not created. Some tests check that it stays absent
        // or that a write creates it.
        backends = data / "backends";
        reset_state();
    }
    void TearDown() override {
        // The state is cleared before the scratch folder goes, so it does not keep naming a
        // deleted folder.
        reset_state();
        scratch.reset();
    }
    static void reset_state() {
        // The guard holds the lock until the end of the scope, and the state is reached through
        // it.
        auto lock = lock_records();
        lock.state() = RecordsState{};
    }
    // Turns recording on without running a sweep. The other members of the state keep their
    // defaults.
    void use_backends_folder() {
        auto lock = lock_records();
        lock.state().folder = backends.string();
    }
    // Builds the expected name, such as 4812-1765890123.json. The start time tells this process
    // from a later one that gets the same id.
    fs::path own_file() const {
        const auto own = platform::process_start_time(platform::current_pid()).value();
        return backends /
               (std::to_string(platform::current_pid()) + "-" + std::to_string(own) + ".json");
    }

    std::optional<sorvanel::test_support::ScratchFolder> scratch;
    fs::path data;
    fs::path backends;
};

TEST_F(Ownership, RecordsAreWrittenPrettyInFieldOrder) {
    const fs::path file = data / "4812-1765890123.json";
    // The two records cover the delicate output: backslashes and quotes are escaped, a two-byte
    // UTF-8 letter is kept as it is, and a missing port becomes null.
    const std::vector<BackendRecord> list = {
        {4812, 1765890123, "C:\\tools\\llama-server \"b\"", 8080},
        {4813, 1765890124, "/opt/s\xC3\xB6rvanel/llama-server", std::nullopt},
    };
    write_records(file.string(), list);
    EXPECT_EQ(slurp(file),
              "[\n"
              "  {\n"
              "    \"pid\": 4812,\n"
              "    \"start_time\": 1765890123,\n"
              "    \"exe\": \"C:\\\\tools\\\\llama-server \\\"b\\\"\",\n"
              "    \"port\": 8080\n"
              "  },\n"
              "  {\n"
              "    \"pid\": 4813,\n"
              "    \"start_time\": 1765890124,\n"
              "    \"exe\": \"/opt/s\xC3\xB6rvanel/llama-server\",\n"
              "    \"port\": null\n"
              "  }\n"
              "]");
    // No temporary file with the same stem may stay behind after a successful write.
    EXPECT_FALSE(fs::exists(data / "4812-1765890123.tmp"));
    EXPECT_EQ(read_records(file.string()), list);

    // An empty list is never written: the file goes instead.
    write_records(file.string(), {});
    EXPECT_FALSE(fs::exists(file));
    write_records(file.string(), {});  // already gone: nothing to report
}

TEST_F(Ownership, ExecutablePathThatIsNotUnicodeKeepsTheOldFile) {
    const fs::path file = data / "1-2.json";
    write_records(file.string(), {{7, 8, "/usr/bin/llama-server", 1}});
    const std::string before = slurp(file);
    // The byte 0xFF cannot occur in UTF-8, so this path has no valid JSON text. The call must
    // return without throwing and leave the file alone.
    write_records(file.string(), {{7, 8, "/usr/bin/llama-\xFF", 1}});
    EXPECT_EQ(slurp(file), before);
}

TEST_F(Ownership, WritingCreatesTheMissingFolder) {
    // Two levels are missing here, backends and nested, so creating just the last one would not be
    // enough.
    const fs::path file = backends / "nested" / "1-2.json";
    write_records(file.string(), {{7, 8, "/usr/bin/llama-server", std::nullopt}});
    EXPECT_EQ(read_records(file.string()).size(), 1u);
}

TEST_F(Ownership, AWriteThatFailsIsLoggedAndLeavesTheEarlierFile) {
    const fs::path file = data / "1-2.json";
    write_records(file.string(), {{7, 8, "/usr/bin/llama-server", 1}});
    const std::string before = slurp(file);
    core::log::Capture capture;
    // A folder where the file should be cannot be replaced.
    fs::create_directory(data / "3-4.json");
    write_records((data / "3-4.json").string(), {{7, 8, "/usr/bin/llama-server", 1}});
    // Something other than a folder where the folder should be.
    write_records((file / "5-6.json").string(), {{7, 8, "/usr/bin/llama-server", 1}});
    EXPECT_EQ(capture.count(core::log::Level::Warn, "cannot write the backend records"), 2u);
    EXPECT_EQ(slurp(file), before);
    // The two entries are the good file and the folder in the way of the second write. A third
    // would be a temporary file left by a failed write.
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 2);
}

TEST_F(Ownership, ReaderAcceptsOnlyWhatWasWritten) {
    const BackendRecord full{12, 34, "/x/llama-server", 8080};
    const BackendRecord no_port{12, 34, "/x/llama-server", std::nullopt};
    struct Case {
        const char* name;
        std::string text;
        std::vector<BackendRecord> expected;
    };
    // Key order and unknown keys do not matter, and the port may be absent or null. Any other
    // deviation empties the result for the whole file, even when an earlier record was good. The
    // range cases sit one past the limit: 4294967296 is 2^32 and 65536 is 2^16.
    const std::vector<Case> cases = {
        {"all four keys",
         R"([{"pid":12,"start_time":34,"exe":"/x/llama-server","port":8080}])",
         {full}},
        {"keys in another order",
         R"([{"port":8080,"exe":"/x/llama-server","start_time":34,"pid":12}])",
         {full}},
        {"a further key",
         R"([{"pid":12,"start_time":34,"exe":"/x/llama-server","port":8080,"model":"m"}])",
         {full}},
        {"no port", R"([{"pid":12,"start_time":34,"exe":"/x/llama-server"}])", {no_port}},
        {"port null",
         R"([{"pid":12,"start_time":34,"exe":"/x/llama-server","port":null}])",
         {no_port}},
        {"empty array", "[]", {}},
        {"empty file", "", {}},
        {"no exe", R"([{"pid":12,"start_time":34,"port":8080}])", {}},
        {"no pid", R"([{"start_time":34,"exe":"/x/llama-server"}])", {}},
        {"no start time", R"([{"pid":12,"exe":"/x/llama-server"}])", {}},
        {"duplicate key", R"([{"pid":12,"pid":13,"start_time":34,"exe":"/x/llama-server"}])", {}},
        {"pid as text", R"([{"pid":"12","start_time":34,"exe":"/x/llama-server"}])", {}},
        {"negative pid", R"([{"pid":-1,"start_time":34,"exe":"/x/llama-server"}])", {}},
        {"pid beyond 32 bits",
         R"([{"pid":4294967296,"start_time":34,"exe":"/x/llama-server"}])",
         {}},
        {"port beyond 16 bits",
         R"([{"pid":12,"start_time":34,"exe":"/x/llama-server","port":65536}])",
         {}},
        {"fractional start time", R"([{"pid":12,"start_time":34.5,"exe":"/x/llama-server"}])", {}},
        {"one bad record spoils the file",
         R"([{"pid":12,"start_time":34,"exe":"/x/llama-server","port":8080},{"pid":1}])",
         {}},
        {"an object, not an array", R"({"pid":12,"start_time":34,"exe":"/x/llama-server"})", {}},
        {"an array of numbers", "[1, 2]", {}},
        {"text after the array", R"([{"pid":12,"start_time":34,"exe":"/x/llama-server"}] x)", {}},
        {"byte-order mark", "\xEF\xBB\xBF[]", {}},
        {"cut short", R"([{"pid":12,"start_time":34,)", {}},
    };
    const fs::path file = data / "records.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(file, c.text);
        EXPECT_EQ(read_records(file.string()), c.expected);
    }
    // A missing file and a folder read as an empty list, just like malformed text, so callers
    // cannot tell these cases apart.
    EXPECT_TRUE(read_records((data / "missing.json").string()).empty());
    EXPECT_TRUE(read_records(data.string()).empty());  // a folder
}

TEST_F(Ownership, NothingIsRecordedBeforeTheFolderIsSet) {
    Child server = sleeper();
    // Without a folder there is no path, and adding and removing quietly do nothing, even for a
    // live process.
    EXPECT_FALSE(records_path().has_value());
    add_record(server.pid(), "/bin/sleep", 8080);
    remove_record(server.pid());
    EXPECT_FALSE(fs::exists(backends));
}

TEST_F(Ownership, AddReplacesTheSamePidAndRemoveDeletesTheLastRecord) {
    use_backends_folder();
    ASSERT_EQ(records_path(), own_file().string());
    Child first = sleeper();
    Child second = sleeper();

    add_record(first.pid(), "/bin/sleep", 8080);
    // The same process id with a new port. The list below must hold one entry for it, with 9090
    // and not 8080.
    add_record(first.pid(), "/bin/sleep", 9090);
    add_record(second.pid(), "/bin/sleep", std::nullopt);
    const std::vector<BackendRecord> both = {
        {first.pid(), start_of(first), "/bin/sleep", 9090},
        {second.pid(), start_of(second), "/bin/sleep", std::nullopt},
    };
    EXPECT_EQ(read_records(own_file().string()), both);

    remove_record(platform::current_pid() + 1000000);  // not recorded: same list
    EXPECT_EQ(read_records(own_file().string()), both);

    remove_record(first.pid());
    EXPECT_EQ(read_records(own_file().string()), std::vector<BackendRecord>{both[1]});
    remove_record(second.pid());
    EXPECT_FALSE(fs::exists(own_file()));
}

TEST_F(Ownership, ServerThatAlreadyEndedIsNotRecorded) {
    use_backends_folder();
    Child server = sleeper();
    // Taken while the child is still running, for use after it is gone.
    const auto pid = server.pid();
    server.kill();
    // Reaping matters here: a killed child that nobody waited for still holds its process id, so
    // its start time could still be found.
    server.wait();
    add_record(pid, "/bin/sleep", 8080);
    EXPECT_FALSE(fs::exists(own_file()));
}

TEST_F(Ownership, AddsFromTwoThreadsNeverLoseARecord) {
    use_backends_folder();
    std::vector<Child> servers;
    servers.reserve(8);
    for (int i = 0; i < 8; ++i) servers.push_back(sleeper());
    // One thread takes the even indexes and the other the odd ones. Each add has to keep the
    // records already in the shared file, so without locking two overlapping adds could write back
    // lists that lack each other's entry.
    auto add_half = [&](std::size_t from) {
        for (std::size_t i = from; i < servers.size(); i += 2)
            add_record(servers[i].pid(), "/bin/sleep", std::nullopt);
    };
    std::thread other(add_half, 1);
    add_half(0);
    // Both halves must be finished before the file is counted.
    other.join();
    EXPECT_EQ(read_records(own_file().string()).size(), servers.size());
}

TEST_F(Ownership, ProbeAndKill) {
    const auto own = probe_process(platform::current_pid());
    ASSERT_TRUE(own.has_value());
    // A second probe must give the same start time, since the sweep uses it to recognise a
    // process.
    EXPECT_EQ(probe_process(platform::current_pid())->start_time, own->start_time);
    EXPECT_EQ(own->exe, platform::own_executable_path());

    Child server = sleeper();
    const auto started = start_of(server);
    EXPECT_TRUE(process_alive(server.pid()));
    // A start time that is off by one stands for a reused process id. The kill is refused and the
    // server stays alive for the next call, which gives no start time and so skips that
    // comparison.
    EXPECT_FALSE(kill_process(server.pid(), started + 1));
    EXPECT_TRUE(kill_process(server.pid()));
    // The wait also reaps the child. The checks below need that, because the id of an unreaped
    // child still exists.
    EXPECT_EQ(server.wait(), ExitStatus::signaled(SIGKILL));
    EXPECT_FALSE(process_alive(server.pid()));
    EXPECT_FALSE(probe_process(server.pid()).has_value());
    EXPECT_FALSE(kill_process(server.pid()));
}

// The sweep needs a records file whose owner has ended: a process that ran
// and was reaped gives a real, dead (pid, start time) pair.
struct DeadOwner {
    std::uint32_t pid;
    std::uint64_t start_time;
};

DeadOwner dead_owner() {
    Child owner = sleeper();
    // The start time is read before the kill, because it is gone once the process has been reaped.
    const DeadOwner dead{owner.pid(), start_of(owner)};
    owner.kill();
    owner.wait();
    return dead;
}

// Creates the folder and returns the name, but leaves writing the file to the caller. Each call
// uses up a new process, so it gives a new owner.
fs::path file_of_dead_owner(const fs::path& folder) {
    const auto dead = dead_owner();
    fs::create_directories(folder);
    return folder / (std::to_string(dead.pid) + "-" + std::to_string(dead.start_time) + ".json");
}

TEST_F(Ownership, SweepStopsServersOfAnEndedCopyAndDeletesItsFile) {
    // The server is a child of this test and not of the recorded owner. The sweep has to work from
    // the file name and the record, not from parentage.
    Child server = sleeper();
    const fs::path file = file_of_dead_owner(backends);
    write_records(file.string(), {{server.pid(), start_of(server), "/bin/sleep", 8080}});

    core::log::Capture capture;
    // The sweep is given the data folder and finds the backends folder inside it by itself.
    const auto stopped = stop_stale_backends(data.string());
    EXPECT_EQ(stopped, std::vector<std::uint32_t>{server.pid()});
    // The test is the parent, so it still has to collect the child. The status shows that the
    // sweep used SIGKILL.
    EXPECT_EQ(server.wait(), ExitStatus::signaled(SIGKILL));
    EXPECT_FALSE(fs::exists(file));

    // Two kinds of event are expected: a warning for each stopped process, and one summary that
    // lists the ids in brackets, such as [4812].
    const auto each = capture.find("stopped a backend left running by an earlier session");
    ASSERT_EQ(each.size(), 1u);
    EXPECT_EQ(each[0].level, core::log::Level::Warn);
    EXPECT_EQ(each[0].target, "sorvanel_llama::ownership");
    ASSERT_EQ(each[0].fields.size(), 1u);
    EXPECT_EQ(each[0].fields[0].name, "pid");
    EXPECT_EQ(each[0].fields[0].value, std::to_string(server.pid()));
    const auto summary = capture.find("stopped inference backends left by an earlier session");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].target, "sorvanel_desktop");
    EXPECT_EQ(summary[0].fields[0].name, "stopped");
    EXPECT_EQ(summary[0].fields[0].value, "[" + std::to_string(server.pid()) + "]");

    // The folder is now ours: later starts record there.
    EXPECT_EQ(records_path(), own_file().string());
}

TEST_F(Ownership, SweepLeavesTheFileOfACopyThatStillRuns) {
    Child server = sleeper();
    fs::create_directories(backends);
    // The file name holds the id and start time of this running test. The record itself matches
    // the server in full, so the living owner is the one reason to spare it.
    write_records(own_file().string(), {{server.pid(), start_of(server), "/bin/sleep", 8080}});

    EXPECT_TRUE(stop_stale_backends(data.string()).empty());
    // No exit status yet means that the server is still running.
    EXPECT_FALSE(server.try_wait().has_value());
    EXPECT_EQ(read_records(own_file().string()).size(), 1u);
}

TEST_F(Ownership, SweepRefusesAProcessThatIsNotProvablyTheRecordedServer) {
    Child server = sleeper();
    const auto started = start_of(server);
    struct Case {
        const char* name;
        BackendRecord record;
    };
    // Each record departs from the truth in one field, so each case shows that a single mismatch
    // is enough to refuse. The same server must survive all three.
    const std::vector<Case> cases = {
        {"reused id: another start time", {server.pid(), started + 1, "/bin/sleep", 8080}},
        {"another executable", {server.pid(), started, "/bin/cat", 8080}},
        {"executable that does not exist",
         {server.pid(), started, "/nonexistent/llama-server", 8080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = file_of_dead_owner(backends);
        write_records(file.string(), {c.record});
        core::log::Capture capture;
        EXPECT_TRUE(stop_stale_backends(data.string()).empty());
        EXPECT_FALSE(server.try_wait().has_value());
        // The file goes even though nothing was stopped: its owner has ended and its record no
        // longer describes a server to stop.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(capture.events().empty());
    }
}

TEST_F(Ownership, SweepRefusesAnotherUsersProcess) {
    if (::geteuid() != 0 || !core::is_executable_file("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to start a process as another user";
    platform::SpawnOptions options;
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "1000"};
    Child server = platform::spawn(options);
    // setpriv changes the user first and only then replaces itself with
    // sleep; wait until both have happened.
    const std::string sleep_exe = fs::canonical("/bin/sleep").string();
    const auto became_sleep = [&] {
        // No facts at all counts as not ready yet, the same as a wrong user or executable.
        const auto seen = platform::process_facts(server.pid());
        return seen && seen->uid == 65534 && seen->exe == sleep_exe;
    };
    // Waits at most 2000 times 5 ms, about ten seconds. The assertions after the loop then show
    // which fact is still wrong.
    for (int i = 0; i < 2000 && !became_sleep(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto facts = platform::process_facts(server.pid());
    ASSERT_TRUE(facts.has_value());
    ASSERT_EQ(facts->uid, 65534u);
    ASSERT_EQ(facts->exe, sleep_exe);

    const fs::path file = file_of_dead_owner(backends);
    // Process id, start time and executable all match, so the user is the one difference. The test
    // runs as root, which could kill the process, so its survival comes from the sweep's own check
    // and not from a refused signal.
    write_records(file.string(), {{server.pid(), facts->start_time, "/bin/sleep", 8080}});
    EXPECT_TRUE(stop_stale_backends(data.string()).empty());
    EXPECT_FALSE(server.try_wait().has_value());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Ownership, SweepTouchesOnlyFilesNamedLikeRecords) {
    fs::create_directories(backends);
    // Each name misses the pattern in one way: a part that is missing or not a number, another
    // ending, or a number one past its range, 2^32 for the id and 2^64 for the start time. The
    // contents are a valid empty list, so the name alone must save the file.
    const std::vector<std::string> kept = {
        "notes.json",        "12-abc.json",
        "12.json",           "-12.json",
        "12-.json",          "1-2.tmp",
        "1-2.JSON",          "1-2.json.bak",
        "4294967296-1.json", "1-18446744073709551616.json",
    };
    for (const auto& name : kept) put(backends / name, "[]");
    // Link and folder carrying a record name, and a "+" sign that parses.
    fs::create_directory(backends / "3-4.json");
    // The link must stay in place itself, and its target is one of the kept files checked below.
    fs::create_symlink(backends / "notes.json", backends / "5-6.json");
    const auto dead = dead_owner();
    // Gives a name such as +4812-+1765890123.json. The signs are accepted when the numbers are
    // parsed, so the file counts as a dead owner's and is deleted although its list is empty.
    const std::string signed_name =
        "+" + std::to_string(dead.pid) + "-+" + std::to_string(dead.start_time) + ".json";
    put(backends / signed_name, "[]");

    stop_stale_backends(data.string());
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(backends / name)) << name;
    EXPECT_TRUE(fs::is_directory(backends / "3-4.json"));
    EXPECT_TRUE(fs::is_symlink(backends / "5-6.json"));
    EXPECT_FALSE(fs::exists(backends / signed_name));
}

TEST_F(Ownership, SweepWithoutARecordsFolderOnlyRegistersIt) {
    core::log::Capture capture;
    // The backends folder does not exist here. That is the normal state of a first start, so it
    // must not be logged.
    EXPECT_TRUE(stop_stale_backends(data.string()).empty());
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(records_path(), own_file().string());
    auto lock = lock_records();
    // Besides the folder, the sweep stores the path of the running program in the shared state,
    // which is read here under the lock.
    EXPECT_EQ(lock.state().executable, platform::own_executable_path());
}

}  // namespace
}  // namespace sorvanel::llama::ownership
