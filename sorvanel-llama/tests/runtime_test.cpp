/*
 * Checks how a runtime comes into being, what its status reads answer and how settings reach it.
 * The creation tests name a server through an environment variable, which has to be set before the
 * runtime looks for its backend, and capture the log from before that point too. The later tests
 * skip loading: they spawn a fake server as a real child process, place it in the Running state
 * and let status reads discover that it has exited. The folder of the ownership records is shared
 * by the whole process, so the tests that redirect it also reset it.
 */
#include "sorvanel/llama/runtime.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sorvanel::llama::runtime {
namespace {

namespace fs = std::filesystem;
using Json = core::json::Json;
using test_support::fake_runs;
using test_support::place_fake_llama_server;
using test_support::ScopedEnv;
using test_support::ScratchFolder;
using namespace std::chrono_literals;

// Names the server to use. A path set here that is not an executable file is reported as missing,
// and no other server is searched for in its place.
constexpr const char* kServerVariable = "SORVANEL_LLAMA_SERVER";

// The values are given by position and reappear in the expected JSON of the Ready case. The basis
// of the thread count is left at its default, which is written there as "plan".
LoadedModel sample_model(std::uint32_t pid, std::uint16_t port) {
    return LoadedModel{"tiny",
                       "llama.cpp b0",
                       core::AcceleratorKind::Cpu,
                       4096,
                       0,
                       4,
                       port,
                       pid,
                       1'700'000'000,
                       850,
                       core::ThinkingMode::No};
}

// The backend is only a name and is never started through this runtime. It has to be present all
// the same, because without one every status read answers not configured, whatever the state.
std::shared_ptr<Runtime> runtime_with_backend(const fs::path& models) {
    return std::make_shared<Runtime>(RuntimeParts{
        std::make_shared<const models::store::ModelStore>(models), core::unknown_machine(),
        binary::BackendInfo{"/x/llama-server", "v"}, std::nullopt});
}

TEST(RuntimeStatusJson, EveryVariantInItsOwnShape) {
    // Comparing the dumped text fixes the order of the keys as well, and shows that a variant
    // carries no fields belonging to another.
    const struct {
        RuntimeStatus status;
        const char* json;
    } cases[] = {
        {status::NotConfigured{"runtime.backend_missing"},
         R"({"state":"not_configured","reason":"runtime.backend_missing"})"},
        {status::Idle{}, R"({"state":"idle"})"},
        {status::Dormant{"m"}, R"({"state":"dormant","model_id":"m"})"},
        {status::Loading{"m"}, R"({"state":"loading","model_id":"m"})"},
        {status::Ready{sample_model(4242, 8081)},
         R"({"state":"ready","model_id":"tiny","backend":"llama.cpp b0","accelerator":"cpu",)"
         R"("context_length":4096,"gpu_layers":0,"threads":4,"port":8081,"pid":4242,)"
         R"("loaded_at":1700000000,"load_ms":850,"thinking":"no","threads_basis":"plan"})"},
        {status::Failed{"runtime", "boom"},
         R"({"state":"failed","code":"runtime","message":"boom"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.status).dump(), c.json);
}

class CreateRuntime : public ::testing::Test {
protected:
    // Two levels below the scratch folder, so creating it means creating its missing parent as
    // well.
    fs::path models() const { return m_scratch.path() / "data" / "models"; }
    ScratchFolder m_scratch;
};

TEST_F(CreateRuntime, WithoutAServerItIsNotConfigured) {
    ScopedEnv env(kServerVariable, (m_scratch.path() / "nothing-here").string());
    // Has to exist before the runtime is created, since the warning is logged during that call.
    core::log::Capture log;
    const auto runtime = create_runtime(models());
    EXPECT_TRUE(fs::is_directory(models()));
    EXPECT_EQ(to_json(runtime->read_status()).dump(),
              R"({"state":"not_configured","reason":"runtime.backend_missing"})");
    EXPECT_FALSE(runtime->clone_capabilities());
    const auto warned = log.find("no inference backend available");
    // An assertion that stops the test, because the next check indexes the first entry.
    ASSERT_EQ(warned.size(), 1u);
    // The server the variable names is missing: said as such, never replaced.
    EXPECT_TRUE(warned[0].fields[0].value.starts_with("not found: SORVANEL_LLAMA_SERVER names " +
                                                      (m_scratch.path() / "nothing-here").string() +
                                                      ", which is not an executable file"));

    // Even a state that would say more answers not configured.
    *runtime->lock_state() = state::Dormant{"m"};
    // The missing backend is considered before the state, so Dormant never shows through.
    EXPECT_EQ(runtime->read_status(),
              RuntimeStatus(status::NotConfigured{"runtime.backend_missing"}));
}

TEST_F(CreateRuntime, WithTheFakeServerItIsIdleAndProbed) {
    const auto server = place_fake_llama_server(m_scratch.path() / "server");
    ScopedEnv env(kServerVariable, server.string());
    core::log::Capture log;
    const auto runtime = create_runtime(models());
    EXPECT_EQ(to_json(runtime->read_status()).dump(), R"({"state":"idle"})");
    // The path is the one the variable named, and the version was read from the fake itself.
    EXPECT_EQ(runtime->backend(), (binary::BackendInfo{server.string(), "llama.cpp b0"}));
    const auto capabilities = runtime->clone_capabilities();
    ASSERT_TRUE(capabilities);
    EXPECT_TRUE(capabilities->options.contains("--flash-attn"));
    EXPECT_EQ(log.count(core::log::Level::Info, "inference backend found"), 1u);
    EXPECT_EQ(runtime->model_store()->folder(), models());
}

// A probe on its own thread: whatever asks for the server before it ends
// waits for its answer instead of finding no server; a missing server is
// still said as such.
TEST_F(CreateRuntime, ReadersWaitForABackgroundProbe) {
    const auto server = place_fake_llama_server(m_scratch.path() / "server");
    {
        // Declared before the runtime and so destroyed after it: the variable stays set while the
        // background probe may still read it. The block ends before the variable is set again for
        // the second half.
        ScopedEnv env(kServerVariable, server.string());
        const auto runtime = create_unprobed_runtime(models());
        start_backend_probe(runtime);
        // Read straight after the start, with no wait in the test: an answer of not configured
        // would mean that the read overtook the probe.
        EXPECT_EQ(to_json(runtime->read_status()).dump(), R"({"state":"idle"})");
        EXPECT_EQ(runtime->backend(), (binary::BackendInfo{server.string(), "llama.cpp b0"}));
        ASSERT_TRUE(runtime->clone_capabilities());
        // Probed once: a second start finds the server known.
        start_backend_probe(runtime);
        // Each launch of the fake is counted, so a second probe would push the number above the
        // three runs of the first.
        EXPECT_EQ(fake_runs(server).size(), 3u);
    }
    ScopedEnv env(kServerVariable, (m_scratch.path() / "nothing-here").string());
    const auto missing = create_unprobed_runtime(m_scratch.path() / "other");
    // Waiting must also end when the probe finds nothing; the read below then gets its answer
    // instead of hanging.
    start_backend_probe(missing);
    EXPECT_EQ(to_json(missing->read_status()).dump(),
              R"({"state":"not_configured","reason":"runtime.backend_missing"})");
}

TEST_F(CreateRuntime, UnreadableOptionsLeaveItIdleWithoutCapabilities) {
    // An empty help text leaves no options to read, while the version can still be read. The
    // backend is therefore known and the runtime idle, only without capabilities.
    const auto server = place_fake_llama_server(m_scratch.path() / "server", {{"help_stdout", ""}});
    ScopedEnv env(kServerVariable, server.string());
    core::log::Capture log;
    const auto runtime = create_runtime(models());
    EXPECT_EQ(runtime->read_status(), RuntimeStatus(status::Idle{}));
    EXPECT_TRUE(runtime->backend());
    EXPECT_FALSE(runtime->clone_capabilities());
    EXPECT_EQ(log.count(core::log::Level::Warn, "cannot read the backend's options"), 1u);
}

TEST_F(CreateRuntime, AModelsFolderThatCannotBeMadeIsLoggedAndStopsNothing) {
    // A regular file stands where the parent folder should be, so creating the models folder is
    // bound to fail, whatever the user's permissions.
    std::ofstream(m_scratch.path() / "file") << "x";
    core::log::Capture log;
    EXPECT_TRUE(create_runtime(m_scratch.path() / "file" / "models"));
    EXPECT_EQ(log.count(core::log::Level::Warn, "the models folder cannot be created"), 1u);
}

TEST_F(CreateRuntime, OnlyAbandonedImportCopiesAreRemoved) {
    fs::create_directories(models());
    // Only the first name qualifies for removal: it has the full double ending, is a regular file
    // and is not locked. Each of the others misses one of these conditions.
    for (const char* name :
         {"a.gguf.importing", "b.gguf", "c.importing", "held.gguf.importing", "target.bin"})
        std::ofstream(models() / name) << "x";
    // The link has the right ending but is not a regular file; both it and its target have to
    // survive.
    fs::create_symlink(models() / "target.bin", models() / "link.gguf.importing");
    // Another copy of the program is still writing this one.
    const int held = ::open((models() / "held.gguf.importing").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file, not to the process, so a second open of the same file
    // conflicts even within this program. That lets the test play the part of another copy.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_EQ(remove_abandoned_imports(models()), 1u);
    ::close(held);
    EXPECT_FALSE(fs::exists(models() / "a.gguf.importing"));
    // symlink_status looks at the link itself; a plain exists would follow it and report on
    // target.bin instead.
    for (const char* name :
         {"b.gguf", "c.importing", "held.gguf.importing", "target.bin", "link.gguf.importing"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(models() / name))) << name;
}

TEST(RuntimeChoices, DefaultsAndTheOrderSettingsAreApplied) {
    ScratchFolder scratch;
    const auto runtime = runtime_with_backend(scratch.path());
    EXPECT_EQ(runtime->profile(), core::PerformanceProfile::Balanced);
    EXPECT_EQ(runtime->memory_policy(), core::MemoryPolicy::Balanced);
    // No limit applies until settings are applied, even though the Balanced profile brings one of
    // 15 minutes once it comes from the settings.
    EXPECT_EQ(runtime->idle_limit(), std::nullopt);
    EXPECT_EQ(runtime->read_overrides(), Overrides{});

    core::AppSettings settings;
    settings.performance_profile = core::PerformanceProfile::Performance;
    settings.memory_policy = core::MemoryPolicy::Safe;
    settings.context_length_override = 8192;
    settings.threads_override = 6;
    apply_settings(*runtime, settings);
    EXPECT_EQ(runtime->profile(), core::PerformanceProfile::Performance);
    EXPECT_EQ(runtime->memory_policy(), core::MemoryPolicy::Safe);
    // The settings leave the idle minutes unset, so the 60 comes from the Performance profile.
    EXPECT_EQ(runtime->idle_limit(), 60u);
    EXPECT_EQ(runtime->read_overrides(), (Overrides{8192, 6}));
}

// Unset minutes take the profile's own limit, 0 switches unloading off, and any other number wins
// over the profile: 7 with Performance gives 7, not 60.
TEST(RuntimeChoices, IdleLimitFromTheSettings) {
    const struct {
        core::PerformanceProfile profile;
        std::optional<std::uint32_t> minutes;
        std::optional<std::uint32_t> limit;
    } cases[] = {
        {core::PerformanceProfile::Eco, std::nullopt, 2},
        {core::PerformanceProfile::Balanced, std::nullopt, 15},
        {core::PerformanceProfile::Performance, std::nullopt, 60},
        {core::PerformanceProfile::Eco, 0, std::nullopt},
        {core::PerformanceProfile::Performance, 7, 7},
    };
    for (const auto& c : cases) {
        core::AppSettings settings;
        settings.performance_profile = c.profile;
        settings.unload_after_idle_minutes = c.minutes;
        EXPECT_EQ(idle_limit_of(settings), c.limit);
    }
}

// The first value stays for the life of the runtime. A later set answers false and changes
// nothing, and even an empty set of capabilities does not clear the earlier one.
TEST(RuntimeCells, ABackendAndCapabilitiesAreSetOnce) {
    ScratchFolder scratch;
    Runtime runtime(RuntimeParts{std::make_shared<const models::store::ModelStore>(scratch.path()),
                                 core::unknown_machine(), std::nullopt, std::nullopt});
    EXPECT_TRUE(runtime.set_backend({"/a", "one"}));
    EXPECT_FALSE(runtime.set_backend({"/b", "two"}));
    EXPECT_EQ(runtime.backend()->path, "/a");
    EXPECT_TRUE(runtime.set_capabilities(capabilities::permissive_options()));
    EXPECT_FALSE(runtime.set_capabilities({}));
    EXPECT_EQ(runtime.clone_capabilities(), capabilities::permissive_options());
}

// A fake server started the way a load leaves it: running, recorded in this
// copy's ownership records, and held by the Running state.
class RunningServer : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // Redirects the records into the scratch folder, so the test never touches those of a
            // real installation. The inner block gives the lock back as soon as the folder is set.
            auto records = ownership::lock_records();
            records.state().folder = (m_scratch.path() / "backends").string();
        }
        fs::create_directories(m_scratch.path() / "backends");
        m_runtime = runtime_with_backend(m_scratch.path() / "models");
    }
    // The folder setting outlives the fixture, so it is cleared here; otherwise the next test
    // would inherit a path into a deleted scratch folder.
    void TearDown() override { ownership::lock_records().state().folder.reset(); }

    // Starts the fake with `scenario` and puts it in the Running state.
    std::uint32_t start(const Json& scenario) {
        const auto server = place_fake_llama_server(m_scratch.path() / "server", scenario);
        // Chosen before the launch, because the command line, the ownership record and the model's
        // description all have to carry the same port.
        const std::uint16_t port = platform::free_loopback_port();
        platform::SpawnOptions options;
        options.program = server.string();
        options.args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
        auto child = platform::spawn(options);
        // Taken now, as the child is moved into the server handle below and can't be asked
        // afterwards.
        const std::uint32_t pid = child.pid();
        ownership::add_record(pid, server.string(), port);
        auto model = std::make_unique<RunningModel>();
        model->server_handle =
            std::make_unique<server::RunningBackend>(std::move(child), port, LoadPlan{});
        // Nothing has waited for the fake to listen, so a Ready answer right after this rests on
        // the state and the process, not on a reply from the port.
        model->loaded = sample_model(pid, port);
        *m_runtime->lock_state() = state::Running{std::move(model)};
        return pid;
    }

    // Polls until the status leaves Ready or the limit passes, and returns the last answer either
    // way. On a timeout the caller gets Ready and fails its comparison instead of hanging. The
    // exit is noticed by the reads themselves, so the loop has to keep reading.
    RuntimeStatus status_once_not_ready(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        RuntimeStatus answer = m_runtime->read_status();
        while (std::holds_alternative<status::Ready>(answer) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            answer = m_runtime->read_status();
        }
        return answer;
    }

    ScratchFolder m_scratch;
    std::shared_ptr<Runtime> m_runtime;
};

TEST_F(RunningServer, AServerThatRunsIsReady) {
    const auto pid = start({});
    const RuntimeStatus answer = m_runtime->read_status();
    ASSERT_TRUE(std::holds_alternative<status::Ready>(answer));
    EXPECT_EQ(std::get<status::Ready>(answer).model.pid, pid);
    EXPECT_TRUE(ownership::process_alive(pid));
}

TEST_F(RunningServer, AServerThatExitedIsFoundByAStatusRead) {
    // The fake ends itself with status 1 about 100 ms after it is ready, and that status has to
    // appear in the failure message.
    const auto pid = start({{"load_ms", 0}, {"crash_after_ready_ms", 100}, {"crash_exit_code", 1}});
    // Shows that the record was there while the server ran; without this, its absence at the end
    // would prove nothing.
    const auto records = ownership::records_path();
    ASSERT_TRUE(records && fs::exists(*records));

    const RuntimeStatus failed = status_once_not_ready(10s);
    EXPECT_EQ(to_json(failed).dump(),
              R"({"state":"failed","code":"runtime","message":"the backend for tiny exited )"
              R"(unexpectedly with status 1"})");
    // Every later read answers the same; the released server's record is gone.
    EXPECT_EQ(m_runtime->read_status(), failed);
    // This server's record was the only one, and the file goes with it.
    EXPECT_FALSE(fs::exists(*records));
    EXPECT_FALSE(ownership::process_alive(pid));
}

// A child's exit status can be collected only once, so one reader finds it and the other three
// must answer from the failure that was stored. Any reader that lost the race and reported
// something else would differ from the expected text.
TEST_F(RunningServer, ConcurrentReadersSeeOneExitAndTheSameFailure) {
    start({{"load_ms", 0}, {"crash_after_ready_ms", 50}, {"crash_exit_code", 3}});
    // Sized up front, so each thread writes to a slot of its own that never moves, and no lock is
    // needed.
    std::vector<RuntimeStatus> seen(4);
    std::vector<std::thread> readers;
    readers.reserve(seen.size());
    // The capture refers to the vector's element and not to the loop variable, so it stays valid
    // after the loop moves on.
    for (auto& slot : seen) readers.emplace_back([&] { slot = status_once_not_ready(10s); });
    // All threads have to finish before the slots are read below.
    for (auto& reader : readers) reader.join();
    for (const auto& answer : seen)
        EXPECT_EQ(answer,
                  RuntimeStatus(status::Failed{
                      "runtime", "the backend for tiny exited unexpectedly with status 3"}));
}

}  // namespace
}  // namespace sorvanel::llama::runtime
