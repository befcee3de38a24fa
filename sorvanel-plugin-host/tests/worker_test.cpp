// Capability calls in a worker process: the frames the program reads from a
// worker it does not trust, and whole runs through the real worker and
// through stand-ins that crash, talk nonsense or never answer. Whatever the
// worker does, the run ends with its own error and the next run works.

#include "confine.hpp"
#include "host_fixture.hpp"
#include "run.hpp"
#include "wasm_builder.hpp"

#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/plugin_host/worker_protocol.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvanel::plugin_host {
namespace {

using core::CoreError;
using detail::worker_address_space_limited;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Frames

TEST(WorkerProtocol, FramesRoundTrip) {
    worker::StartRequest start;
    start.memory_pages = 256;
    start.timeout_ms = 15'000;
    start.export_name = "run";
    start.input = "{\"input\":\"x\"}";
    start.host_functions = {"sorvanel_log", "sorvanel_infer"};
    start.module = std::string("\0asm", 4);
    const std::string frame =
        worker::encode_frame(worker::FrameType::Start, worker::encode_start(start));
    const auto [type, length] = worker::decode_header(frame.data(), frame.size());
    EXPECT_EQ(type, worker::FrameType::Start);
    ASSERT_EQ(length, frame.size() - worker::kFrameHeaderBytes);
    const worker::StartRequest back =
        worker::decode_start(std::string_view(frame).substr(worker::kFrameHeaderBytes));
    EXPECT_EQ(back.memory_pages, 256u);
    EXPECT_EQ(back.timeout_ms, 15'000u);
    EXPECT_EQ(back.export_name, "run");
    EXPECT_EQ(back.input, start.input);
    EXPECT_EQ(back.host_functions, start.host_functions);
    EXPECT_EQ(back.module, start.module);
    // The frame built around a module held elsewhere is the same frame.
    EXPECT_EQ(worker::encode_start_frame(start, start.module), frame);

    const worker::DoneReport done =
        worker::decode_done(worker::encode_done({worker::DoneStatus::CallFailed, "trap"}), 16);
    EXPECT_EQ(done.status, worker::DoneStatus::CallFailed);
    EXPECT_EQ(done.text, "trap");
}

TEST(WorkerProtocol, ReadsNothingItDidNotBound) {
    using worker::ProtocolError;
    const auto header = [](std::uint32_t length, std::uint8_t type) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
        return bytes + static_cast<char>(type);
    };
    struct Case {
        const char* name;
        std::function<void()> read;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"unknown type", [&] { worker::decode_header(header(1, 99).data(), 100); },
         "unknown frame type 99"},
        {"length past the cap", [&] { worker::decode_header(header(0xFFFF'FFFF, 12).data(), 100); },
         "a frame of 4294967295 bytes, more than 100"},
        {"string past its cap",
         [] {
             worker::decode_log(worker::encode_log({2, "too long"}), 4);
         },
         "a byte string of 8 bytes, more than 4"},
        {"string past the payload",
         [] { worker::decode_host_call(std::string("\x01\x10\0\0\0ab", 7), 100); },
         "a field of 16 bytes where 2 remain"},
        {"bytes left over", [] { worker::decode_done(worker::encode_done({}) + "x", 100); },
         "1 bytes after the last field"},
        {"unknown status", [] { worker::decode_done(std::string("\x07\0\0\0\0", 5), 100); },
         "unknown run status 7"},
        {"log level out of range",
         [] {
             worker::decode_log(worker::encode_log({5, "x"}), 100);
         },
         "a log level of 5"},
        {"answer flag out of range",
         [] { worker::decode_host_answer(std::string("\x02\0\0\0\0", 5), 100); },
         "a host answer flag of 2"},
    };
    for (const Case& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.name << ": read";
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// The worker itself

// Started as a run starts it, the worker has dropped every descriptor but
// its channel and standard error, core dumps, new privileges and most system
// calls before it reads its first byte.
TEST(PluginWorker, IsConfinedBeforeItReadsAByte) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const platform::Fd ours(pair[0]);
    const platform::Fd theirs(pair[1]);
    platform::SpawnOptions options;
    options.program = SORVANEL_PLUGIN_WORKER;
    options.stdin_from = &theirs;
    options.stderr_mode = platform::Output::Pipe;
    platform::Child child = platform::spawn(options);
    const std::string proc = "/proc/" + std::to_string(child.pid());
    const auto status_field = [&](const std::string& name) {
        std::ifstream status(proc + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
        return std::string();
    };
    // It confines itself first thing; then it waits for its Start frame.
    const bool filtered = [&] {
        for (int i = 0; i < 200; ++i) {
            if (status_field("Seccomp").find('2') != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }();
    if (worker_address_space_limited()) {
        EXPECT_TRUE(filtered);
    }
    EXPECT_NE(status_field("NoNewPrivs").find('1'), std::string::npos);
    std::vector<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(proc + "/fd"))
        descriptors.push_back(entry.path().filename().string());
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "2"}));
    std::ifstream limits(proc + "/limits");
    const std::string table{std::istreambuf_iterator<char>(limits),
                            std::istreambuf_iterator<char>()};
    EXPECT_THAT(table, ::testing::ContainsRegex("Max core file size +0 +0"));
    child.kill();
    child.wait();
}

// A process confined by the worker's own rules may still signal itself (abort
// needs that), but not the program that started it, its process group or
// any other process of the user.
TEST(PluginWorker, CanSignalOnlyItself) {
    if (!worker::system_calls_filtered())
        GTEST_SKIP() << "this build runs its workers without the system call filter";
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each refusal that fails to come ends the child with its own status.
        if (worker::confine_process()) ::_exit(10);
        const auto refused = [](long result) { return result == -1 && errno == EPERM; };
        if (!refused(::kill(parent, 0))) ::_exit(11);
        if (!refused(::syscall(SYS_tgkill, parent, parent, 0))) ::_exit(12);
        if (!refused(::syscall(SYS_tkill, parent, 0))) ::_exit(13);
        if (!refused(::kill(0, 0))) ::_exit(14);
        if (!refused(::kill(-1, 0))) ::_exit(15);
        const long self = ::getpid();
        // The parent's id in the low word, ones above it.
        const unsigned long high_parent =
            (0xFFFF'FFFFUL << 32) | static_cast<unsigned long>(parent);
        if (!refused(::syscall(SYS_tgkill, high_parent, parent, 0))) ::_exit(16);
        if (::syscall(SYS_tgkill, self, ::syscall(SYS_gettid), 0) != 0) ::_exit(17);
        std::abort();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

// ---------------------------------------------------------------------------
// Whole runs

std::string test_plugin(const std::string& name) {
    std::ifstream file(fs::path(SORVANEL_TEST_PLUGINS_DIR) / (name + ".wasm"), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class WorkerRunTest : public ::testing::Test {
protected:
    WorkerRunTest() {
        plugin.manifest.id = "demo";
        plugin.manifest.entrypoint = "plugin.wasm";
        for (const char* id : {"run", "spin", "recurse", "echo", "unreachable"})
            plugin.manifest.capabilities.push_back({id, id, std::nullopt, std::nullopt});
        plugin.enabled = true;
        plugin.compatible = true;
        plugin.path = folder.path();
        runner.services = std::make_shared<testing::FakeServices>();
        runner.worker = SORVANEL_PLUGIN_WORKER;
        runner.limits.timeout = 1s;
    }

    void use_module(const std::string& bytes) { folder.write("plugin.wasm", bytes); }

    fs::path stand_in(const std::string& name, const std::string& script) {
        fs::path path = folder.write(name, "#!/bin/sh\n" + script + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    std::string failure(const std::string& capability) {
        try {
            run_capability(runner, plugin, {capability, "text", std::nullopt, nullptr});
            return "ran";
        } catch (const CoreError& e) {
            return e.display();
        }
    }

    sorvanel::test_support::ScratchFolder folder{"worker-run"};
    PluginRunner runner;
    plugins::InstalledPlugin plugin;
};

TEST_F(WorkerRunTest, HostileModulesEndTheirRunWithTheirOwnError) {
    using testing::module_of;
    struct Case {
        const char* name;
        std::string module;
        const char* capability;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"50,000 nested blocks", module_of({{{}, testing::nested_blocks(50'000)}}), "run",
         "plugin error: cannot instantiate plugin: function 0 of the module nests blocks deeper "
         "than the limit of 10,000 levels"},
        {"50 million locals", module_of({{{{50'000'000, 0x7e}}, "\x0b"}}), "run",
         "plugin error: cannot instantiate plugin: function 0 of the module declares more than "
         "the limit of 50,000 locals"},
        {"16 MiB of nops", module_of({{{}, std::string(16u << 20, '\x01') + "\x0b"}}), "run",
         "plugin error: cannot instantiate plugin: the module has 16,777,223 bytes of code, more "
         "than the limit of 8,388,608 bytes"},
        // The worker's own clock or, on a slow machine, the program's
        // deadline ends it.
        {"an endless loop", test_plugin("hostile"), "spin", "ran past its time-out of 1000 ms"},
        {"endless recursion", test_plugin("hostile"), "recurse",
         "plugin error: plugin call recurse failed: trap: call stack exhausted"},
    };
    for (const Case& c : cases) {
        use_module(c.module);
        EXPECT_THAT(failure(c.capability), HasSubstr(c.error)) << c.name;
    }
}

// Loops, ifs and blocks nested to the limit pass the scan, and the engine's
// recursive stages build and run them to their end in the worker: the run
// ends on the module's empty reply, not on a refusal or a crash.
TEST_F(WorkerRunTest, AModuleNestedToTheLimitBuildsAndRuns) {
    if (!worker_address_space_limited())
        GTEST_SKIP() << "a sanitized build's larger stack frames may not hold the engine's "
                        "recursion at the limit";
    use_module(testing::module_of({{{}, testing::nested_constructs(10'000)}}));
    runner.limits.timeout = 30s;  // building it is slow on a busy machine
    EXPECT_EQ(failure("run"),
              "plugin error: plugin demo returned a malformed reply: EOF while parsing a value at "
              "line 1 column 0");
}

// Within every count, but its IR needs more than the worker's address space:
// the worker runs out of memory, not the program.
TEST_F(WorkerRunTest, AModuleTooBigToPrepareRunsTheWorkerOutOfMemoryNotTheProgram) {
    if (!worker_address_space_limited())
        GTEST_SKIP() << "a sanitized build cannot run its worker under a memory limit";
    use_module(testing::module_of({{{}, std::string(7'000'000, '\x01') + "\x0b"}}));
    // Reaching the limit takes a while on a busy machine; the run's clock
    // must not end it first.
    runner.limits.timeout = 30s;
    EXPECT_EQ(failure("run"),
              "plugin error: cannot instantiate plugin: the module needs more memory than a "
              "plug-in worker may use");
}

TEST_F(WorkerRunTest, AWorkerThatCrashesOrTalksNonsenseEndsOnlyItsRun) {
    use_module(test_plugin("echo"));
    const struct {
        const char* name;
        std::string script;
    } workers[] = {
        {"crash", "kill -SEGV $$"},
        {"exit", "exit 0"},
        // The channel is the worker's descriptor 0.
        {"nonsense", "printf '\\377\\377\\377\\377\\014' >&0; sleep 5"},
        {"wrong frame", "printf '\\000\\000\\000\\000\\001' >&0; sleep 5"},
    };
    for (const auto& w : workers) {
        runner.worker = stand_in(w.name, w.script);
        EXPECT_EQ(failure("echo"),
                  "plugin error: plugin call echo failed: the plug-in stopped unexpectedly")
            << w.name;
    }
    // The next run, with the real worker, works.
    runner.worker = SORVANEL_PLUGIN_WORKER;
    // (echo hands back the input document, which holds no output.)
    EXPECT_EQ(failure("echo"), "plugin error: plugin demo returned no output");
}

TEST_F(WorkerRunTest, AWorkerThatNeverAnswersIsStoppedAtTheDeadline) {
    use_module(test_plugin("echo"));
    runner.limits.timeout = 200ms;
    runner.worker = stand_in("silent", "exec sleep 30");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure("echo"),
              "plugin error: plugin call echo failed: the run ran past its time-out of 200 ms");
    // The stand-in sleeps for 30 s; ending well before proves it was stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(WorkerRunTest, AMissingWorkerIsNamed) {
    use_module(test_plugin("echo"));
    runner.worker = folder / "absent";
    EXPECT_THAT(failure("echo"), StartsWith("plugin error: cannot start the plug-in worker: "));
}

}  // namespace
}  // namespace sorvanel::plugin_host
