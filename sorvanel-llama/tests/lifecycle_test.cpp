// Loads, unloads, restarts and the idle unload of the runtime, with the fake
// server for the faults and the real server with the tiny model once.

#include "sorvanel/llama/lifecycle.hpp"

#include "runtime_fixture.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/llama/switch.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/process_facts.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace sorvanel::llama::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

using testing::error_of;
using testing::Server;

// A calm machine whose memory budget is exactly `budget` bytes: no total
// known (so no share cap), pressure normal, no paging.
core::HardwareProfile machine_with_budget(std::uint64_t budget) {
    // Starts from a machine with nothing known and fills in the figures set below; the total stays
    // unknown.
    core::HardwareProfile machine = core::unknown_machine();
    // The budget is the available memory less the base reserve, so adding the reserve here cancels
    // it out: a `budget` of 1024 gives a budget of exactly 1024 bytes. This holds for a runtime
    // with the Balanced policy.
    machine.available_memory_bytes =
        budget + core::policy_figures(core::MemoryPolicy::Balanced).base_reserve;
    machine.memory_pressure = core::MemoryPressure::Normal;
    machine.paging.swapouts_per_sec = 0.0;
    machine.paging.page_size_bytes = 4096;
    return machine;
}

class Lifecycle : public testing::RuntimeFixture {
protected:
    Lifecycle() : RuntimeFixture("lifecycle") {}
    // The base set-up runs first because install() works on what the fixture has prepared. Each
    // test then begins with "tiny" installed.
    void SetUp() override {
        RuntimeFixture::SetUp();
        install("tiny");
    }
};

TEST_F(Lifecycle, LoadServesUnloadStopsAndALoadOfTheSameModelReturnsAtOnce) {
    auto& rt = runtime({{"load_ms", 50}});
    const auto loaded = load(rt, "tiny", AcceptRisk::No);
    EXPECT_EQ(loaded.model_id, "tiny");
    EXPECT_EQ(loaded.backend, "llama.cpp b0");
    EXPECT_TRUE(platform::process_alive(loaded.pid));
    EXPECT_EQ(std::get<status::Ready>(rt.read_status()).model, loaded);
    // The whole record is compared, the process id included, so a second server started in place
    // of the first would be noticed.
    EXPECT_EQ(load(rt, "tiny", AcceptRisk::No), loaded);
    EXPECT_EQ(rt.selected_model(), "tiny");

    // unload() returns the id of the process it stopped, and that process must be gone by the time
    // it returns.
    EXPECT_EQ(unload(rt), loaded.pid);
    EXPECT_FALSE(platform::process_alive(loaded.pid));
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    // Unloading also clears the selection. That is why restart() finds nothing to do, whereas
    // after a failed load the selection is still there to retry.
    EXPECT_EQ(rt.selected_model(), std::nullopt);
    EXPECT_EQ(error_of([&] { restart(rt); }), "runtime error: there is no model loaded to restart");
}

TEST_F(Lifecycle, TheThreadsAreCappedByTheIdleProcessorsUnlessTheUserSetThem) {
    auto& rt = runtime({{"load_ms", 10}});
    core::HardwareProfile machine = rt.read_snapshot();
    // The core counts are fixed so that the plan does not depend on the machine running the test:
    // 16 cores give 14 threads.
    machine.cpu_cores_physical = 16;
    machine.cpu_cores_logical = 16;
    rt.replace_snapshot(machine);
    const std::uint32_t planned = preview_plan(rt, "tiny").threads;
    ASSERT_EQ(planned, 14u);
    // Idle processors are rounded down but count as at least one: 2.4 gives 2 and 0.2 gives 1.
    // They can lower the planned 14 and never raise it, so 64.0 leaves 14. With no sample the plan
    // stands. A user setting of 7 wins even with 0.2 idle.
    const struct {
        std::optional<double> idle;
        std::optional<std::uint32_t> setting;
        std::uint32_t threads;
        ThreadsBasis basis;
        const char* idle_field;  // as the load log writes it; none when not sampled
    } cases[] = {
        {2.4, std::nullopt, 2, ThreadsBasis::IdleProcessors, "2.4"},
        {0.2, std::nullopt, 1, ThreadsBasis::IdleProcessors, "0.2"},
        {64.0, std::nullopt, planned, ThreadsBasis::Plan, "64.0"},
        {std::nullopt, std::nullopt, planned, ThreadsBasis::Plan, "null"},
        {0.2, 7, 7, ThreadsBasis::Setting, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(threads_basis_word(c.basis));
        core::log::Capture log;
        // Must be set before the load, which takes its sample while it chooses the threads.
        m_idle_processors = c.idle;
        rt.set_overrides({std::nullopt, c.setting});
        const auto loaded = load(rt, "tiny", AcceptRisk::No);
        EXPECT_EQ(loaded.threads, c.threads);
        EXPECT_EQ(loaded.threads_basis, c.basis);
        EXPECT_EQ(to_json(rt.read_status())["threads_basis"], threads_basis_word(c.basis));

        const auto events = log.find("threads for the backend");
        ASSERT_EQ(events.size(), 1u);
        // The fields are looked up by name, so their order in the log entry does not matter.
        std::map<std::string, std::string> fields;
        for (const auto& f : events[0].fields) fields[f.name] = f.value;
        EXPECT_EQ(fields["threads"], std::to_string(c.threads));
        EXPECT_EQ(fields["basis"], threads_basis_word(c.basis));
        // With a user setting nothing is sampled, so there is no idle figure to compare.
        if (c.idle_field) {
            EXPECT_EQ(fields["idle_processors"], c.idle_field);
            EXPECT_EQ(fields["planned"], std::to_string(planned));
        }
        // Needed before the next case: loading a model that is already running returns the old
        // record, with the threads of the case before.
        unload(rt);
    }
}

TEST_F(Lifecycle, FourFailedStartsShrinkThePlanThenFail) {
    core::log::Capture log;
    // The server exits with 1 on each start, so no plan can succeed, however small.
    auto& rt = runtime({{"load_ms", 10}, {"exit_while_loading", 1}});
    const auto message = error_of([&] { load(rt, "tiny", AcceptRisk::No); });
    EXPECT_THAT(message, HasSubstr("the backend exited with status 1 while loading tiny"));
    const auto warnings = log.find("the backend would not start; trying a smaller plan");
    // At least one smaller plan must be tried and no more than four. The range leaves open how
    // many steps this model's plan allows.
    ASSERT_GE(warnings.size(), 1u);
    ASSERT_LE(warnings.size(), 4u);
    for (std::size_t i = 1; i < warnings.size(); ++i) {
        const auto context = [&](std::size_t n) {
            // A warning without the field gives 0.
            for (const auto& f : warnings[n].fields)
                if (f.name == "context") return std::stoul(f.value);
            return 0ul;
        };
        // The context may stay the same from one attempt to the next but must not grow.
        EXPECT_LE(context(i), context(i - 1));
    }
    const auto failed = std::get<status::Failed>(rt.read_status());
    EXPECT_EQ(failed.code, "runtime");
    // The stored message equals the thrown one, so a later look at the status tells the same as
    // the failed call did.
    EXPECT_EQ(failed.message, message);
    // A failed state is reported, not retried, by the automatic load.
    EXPECT_EQ(error_of([&] { ensure_loaded(rt); }), "runtime error: " + message);
}

TEST_F(Lifecycle, AnUnloadDuringAStartLeavesNothingRunning) {
    // A server that does not become ready keeps load() waiting until something stops it.
    auto& rt = runtime({{"never_ready", true}});
    // The load ends with an error once it is stopped. error_of() catches it; an exception leaving
    // the thread's function would end the whole program.
    std::thread loader([&] { error_of([&] { load(rt, "tiny", AcceptRisk::No); }); });
    while (!std::holds_alternative<status::Loading>(rt.read_status()))
        std::this_thread::sleep_for(10ms);
    // Loading is already visible early in the start. The pause gives the load time to get as far
    // as a running server process.
    std::this_thread::sleep_for(100ms);
    unload(rt);
    loader.join();
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    const auto path = ownership::records_path();
    // Having no records path and having an empty record list both mean that no server is left on
    // record. The first test also guards the dereference.
    EXPECT_TRUE(!path || ownership::read_records(*path).empty());
}

TEST_F(Lifecycle, AChecksumMismatchRefusesAndLeavesTheStateAlone) {
    // Installs the model again with a recorded checksum that its file does not have.
    install("tiny", std::string(64, '0'));
    auto& rt = runtime({});
    EXPECT_EQ(error_of([&] { load(rt, "tiny", AcceptRisk::No); }),
              "invalid input: model checksum mismatch; verify or replace the weights in Models");
    // The refusal comes before anything is started, so the state stays Idle and does not become
    // Failed.
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    EXPECT_EQ(error_of([&] { load(rt, "other", AcceptRisk::No); }),
              "not found: other is not installed");
}

TEST_F(Lifecycle, AnIdleModelIsUnloadedAndComesBackOnFirstUse) {
    auto& rt = runtime({});
    rt.set_idle_limit(15);
    const auto loaded = load(rt, "tiny", AcceptRisk::No);
    // The time is passed to unload_if_idle() as an argument, so the limit of 15 minutes is tested
    // without waiting: 899 s is too early, 900 s is enough.
    const auto since = rt.last_activity();
    EXPECT_EQ(unload_if_idle(rt, since + 899s), std::nullopt);
    // A generation in flight blocks the unload even when the limit has been reached. The counter
    // is set by hand here and must return to 0 for the next call.
    rt.generations_in_flight = 1;
    EXPECT_EQ(unload_if_idle(rt, since + 900s), std::nullopt);
    rt.generations_in_flight = 0;
    EXPECT_EQ(unload_if_idle(rt, since + 900s), loaded.pid);
    // Dormant and not Idle: the state keeps the model id, and ensure_loaded() needs it to bring
    // the model back.
    EXPECT_EQ(std::get<status::Dormant>(rt.read_status()).model_id, "tiny");
    const auto again = ensure_loaded(rt);
    EXPECT_NE(again.pid, loaded.pid);
    unload(rt);
}

TEST_F(Lifecycle, SetDormantOnlyFromIdleAndRestartRetriesTheSelectedModel) {
    auto& rt = runtime({});
    // From Idle this only notes the model. No server is started until something needs it.
    set_dormant(rt, "tiny");
    EXPECT_EQ(std::get<status::Dormant>(rt.read_status()).model_id, "tiny");
    // The state is no longer Idle, so this call changes nothing and "tiny" stays.
    set_dormant(rt, "other");
    EXPECT_EQ(std::get<status::Dormant>(rt.read_status()).model_id, "tiny");
    *rt.lock_state() = state::Failed{"runtime", "boom"};
    // The Failed state names no model, so restart() goes by the selection, which set_dormant() has
    // made "tiny" without any load.
    const auto loaded = restart(rt);
    EXPECT_EQ(loaded.model_id, "tiny");
    unload(rt);
}

TEST_F(Lifecycle, TheRealServerLoadsRestartsAndUnloadsTheTinyModel) {
    auto& rt = runtime({}, Server::Real);
    const auto first = load(rt, "tiny", AcceptRisk::No);
    EXPECT_TRUE(std::holds_alternative<status::Ready>(rt.read_status()));
    const auto second = restart(rt);
    // A restart is a new process, and the old one must be gone when it returns.
    EXPECT_NE(second.pid, first.pid);
    EXPECT_FALSE(platform::process_alive(first.pid));
    EXPECT_EQ(unload(rt), second.pid);
    EXPECT_FALSE(platform::process_alive(second.pid));
}

TEST_F(Lifecycle, AKilledProgramLeavesNoServerAndTheNextSweepRemovesItsRecord) {
    const fs::path data = m_scratch.path() / "data";
    platform::SpawnOptions options;
    // The runtime runs in a program of its own here, so that it can be killed without ending the
    // test.
    options.program = SORVANEL_RUNTIME_HOST;
    options.args = {data.string(), models().string(), test_support::llama_server().string(),
                    "tiny"};
    // The host prints the process id of its server on this pipe, and the test has no other word of
    // it.
    options.stdout_mode = platform::Output::Pipe;
    auto host = platform::spawn(options);
    // The host keeps its output open while it waits: read up to the line break.
    auto output = host.take_stdout();
    std::string line;
    char c = 0;
    while (output->read_some(&c, 1).value_or(0) == 1 && c != '\n') line += c;
    ASSERT_FALSE(line.empty()) << "the host did not load the model";
    const auto server = static_cast<std::uint32_t>(std::stoul(line));
    ASSERT_TRUE(platform::process_alive(server));
    // Returns the first file in the records folder, or nullopt when the folder is empty. It looks
    // again on each call, so it can be asked before and after the sweep.
    const auto records_file = [&]() -> std::optional<fs::path> {
        for (const auto& entry : fs::directory_iterator(data / "backends")) return entry.path();
        return std::nullopt;
    };
    ASSERT_TRUE(records_file());
    EXPECT_EQ(ownership::read_records(records_file()->string()).at(0).pid, server);

    host.kill();  // SIGKILL: no exit handling runs
    host.wait();
    // The server has to end by itself, as the killed host could not stop it. The loop allows 500
    // steps of 10 ms, about 5 s.
    for (int i = 0; i < 500 && platform::process_alive(server); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(platform::process_alive(server));
    // The host had no chance to remove its record either, so the file outlives both processes.
    EXPECT_TRUE(records_file());
    // The list is empty because no server was left to stop. The sweep still has to remove the
    // record, which the next line checks.
    EXPECT_TRUE(ownership::stop_stale_backends(data.string()).empty());
    EXPECT_FALSE(records_file());
}

TEST_F(Lifecycle, ARefusedLoadKeepsTheRunningModel) {
    install("other");
    auto& rt = runtime({});
    const auto loaded = load(rt, "tiny", AcceptRisk::No);
    // With a budget of 1024 bytes the other model cannot fit under any plan.
    rt.replace_snapshot(machine_with_budget(1024));
    EXPECT_THAT(error_of([&] { load(rt, "other", AcceptRisk::No); }),
                ::testing::StartsWith("not enough memory: other needs at least "));
    // The memory check has to come before the running server is stopped, or a refused load would
    // leave the user with no model at all.
    EXPECT_EQ(std::get<status::Ready>(rt.read_status()).model, loaded);
    EXPECT_TRUE(platform::process_alive(loaded.pid));
    // The refused model is what a later retry would load.
    EXPECT_EQ(rt.selected_model(), "other");
    unload(rt);
}

TEST_F(Lifecycle, ADormantModelIsNotLoadedWhenTheBudgetIsUnknown) {
    auto& rt = runtime({});
    // An unknown machine has no figure for available memory, so no budget can be worked out and
    // the automatic load declines instead of guessing.
    rt.replace_snapshot(core::unknown_machine());
    set_dormant(rt, "tiny");
    EXPECT_EQ(error_of([&] { ensure_loaded(rt); }),
              "unsupported: available memory is unknown; load the model manually in Models");
    // Unlike a checksum refusal, this one is stored as Failed, so the reason can still be read
    // from the status afterwards.
    const auto failed = std::get<status::Failed>(rt.read_status());
    EXPECT_EQ(failed.code, "unsupported");
    const auto path = ownership::records_path();
    EXPECT_TRUE(!path || ownership::read_records(*path).empty());
}

TEST_F(Lifecycle, DeletingReleasesTheModelItNamesOrAFailedRuntime) {
    install("other");
    auto& rt = runtime({});
    const auto loaded = load(rt, "tiny", AcceptRisk::No);
    // Counts the removals. Each release must run its callback once, also when there is no model to
    // stop.
    int removed = 0;
    // Another model: the loaded one keeps running and stays selected.
    release_model_and(rt, "other", [&] { ++removed; });
    EXPECT_EQ(std::get<status::Ready>(rt.read_status()).model, loaded);
    EXPECT_EQ(rt.selected_model(), "tiny");

    // The loaded model: its server is stopped before the files go.
    release_model_and(rt, "tiny", [&] {
        ++removed;
        // This runs inside the callback because the order is the point: the process must be gone
        // before its files are touched.
        EXPECT_FALSE(platform::process_alive(loaded.pid));
        // No load can start while the files are removed.
        EXPECT_FALSE(std::unique_lock(rt.lifecycle_lock(), std::try_to_lock).owns_lock());
    });
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    EXPECT_EQ(rt.selected_model(), std::nullopt);

    // A failed runtime is reset whichever model failed; a dormant other one stays.
    *rt.lock_state() = state::Failed{"runtime", "boom"};
    release_model_and(rt, "other", [&] { ++removed; });
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    // set_dormant() works only from Idle, which the release just above has restored.
    set_dormant(rt, "tiny");
    release_model_and(rt, "other", [&] { ++removed; });
    EXPECT_EQ(std::get<status::Dormant>(rt.read_status()).model_id, "tiny");
    release_model_and(rt, "tiny", [&] { ++removed; });
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    // One for each of the five releases: two that reset or stopped a runtime, two that left
    // another model alone, and the dormant one.
    EXPECT_EQ(removed, 5);
}

TEST_F(Lifecycle, DeletingTheModelBeingLoadedStopsTheLoad) {
    auto& rt = runtime({{"never_ready", true}});
    // Written by the loader thread and read after join(), so it needs no lock.
    std::string load_error;
    std::thread loader([&] { load_error = error_of([&] { load(rt, "tiny", AcceptRisk::No); }); });
    while (!std::holds_alternative<status::Loading>(rt.read_status()))
        std::this_thread::sleep_for(10ms);
    bool removed = false;
    // The release must stop the load and not wait for it: with a server that does not become
    // ready, waiting would take until the load gave up.
    release_model_and(rt, "tiny", [&] { removed = true; });
    loader.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(load_error, "runtime error: model loading was stopped");
    // A load stopped on purpose ends in Idle, not Failed, although load() itself reports an error.
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    const auto path = ownership::records_path();
    EXPECT_TRUE(!path || ownership::read_records(*path).empty());
}

TEST_F(Lifecycle, ASwitchPlanTellsWhatStoppingTheCurrentModelWouldMean) {
    install("other");
    auto& rt = runtime({});
    // The figure is taken while there is room enough, so it is the need of the full plan and not
    // of one shrunk to fit.
    const std::uint64_t need = preview_plan(rt, "other").estimated_total_bytes;

    // Nothing loaded and room enough: nothing to note.
    auto plan = plan_switch(rt, "other");
    EXPECT_EQ(plan.from_model_id, std::nullopt);
    EXPECT_FALSE(plan.requires_unload);
    EXPECT_EQ(plan.required_bytes, need);
    EXPECT_TRUE(plan.fits_after_unload);
    EXPECT_TRUE(plan.notes.empty());

    // Not installed: no figure, and it will not fit.
    plan = plan_switch(rt, "ghost");
    EXPECT_EQ(plan.required_bytes, std::nullopt);
    EXPECT_FALSE(plan.fits_after_unload);
    EXPECT_EQ(plan.notes, std::vector<std::string>{"runtime.switch.will_not_fit"});

    load(rt, "tiny", AcceptRisk::No);
    plan = plan_switch(rt, "tiny");
    // Planning a switch to the running model gives both notes: it is already loaded, and going
    // ahead would still stop it.
    EXPECT_TRUE(plan.requires_unload);
    EXPECT_EQ(plan.notes, (std::vector<std::string>{"runtime.switch.already_loaded",
                                                    "runtime.switch.will_stop_current"}));

    // One byte short now, but the running server gives back more than that:
    // the preview plans with that memory back instead of refusing.
    rt.replace_snapshot(machine_with_budget(need - 1));
    // The counter is set by hand to get the note on running generations, then reset so that it
    // does not affect the unload at the end.
    rt.generations_in_flight = 2;
    plan = plan_switch(rt, "other");
    rt.generations_in_flight = 0;
    EXPECT_EQ(plan.from_model_id, "tiny");
    ASSERT_TRUE(plan.recoverable_bytes);
    ASSERT_GT(*plan.recoverable_bytes, 0u);
    EXPECT_EQ(plan.required_bytes, need);
    EXPECT_EQ(plan.budget_now_bytes, need - 1);
    // With a budget one byte short and r bytes given back, the sum is need - 1 + r. Any r of at
    // least 1 reaches the need, which is why r must be above 0.
    EXPECT_EQ(plan.budget_after_unload_bytes, need - 1 + *plan.recoverable_bytes);
    EXPECT_TRUE(plan.fits_after_unload);
    EXPECT_EQ(plan.notes, (std::vector<std::string>{"runtime.switch.will_stop_current",
                                                    "runtime.switch.needs_the_memory_back",
                                                    "runtime.switch.generation_in_flight"}));
    // ordered_json keeps the order in which members were added, so this comparison fixes the order
    // of the keys as well as their names.
    const auto json = to_json(plan);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "from_model_id", "to_model_id", "recoverable_bytes", "requires_unload",
                        "generations_in_flight", "required_bytes", "budget_now_bytes",
                        "budget_after_unload_bytes", "fits_after_unload", "notes"}));
    // The plan holds the count from when it was made, so it still says 2 after the reset.
    EXPECT_EQ(json["generations_in_flight"], 2);
    unload(rt);
}

TEST_F(Lifecycle, ASwitchStopsTheOldServerAndLoadsWithAFreshSnapshot) {
    core::log::Capture log;
    install("other");
    auto& rt = runtime({});
    const auto first = load(rt, "tiny", AcceptRisk::No);
    // Counts how often the provider is asked, which shows the calls that got as far as measuring
    // memory.
    int snapshots = 0;
    const SnapshotProvider fresh = [&] {
        ++snapshots;
        return core::test_machine(32);
    };

    // The running model asked for again: returned as it is.
    EXPECT_EQ(switch_loaded_model(rt, "tiny", InterruptGenerations::No, AcceptRisk::No, fresh),
              first);
    // Asking for the running model ends before any measuring, so no snapshot is taken.
    EXPECT_EQ(snapshots, 0);

    // Answers still streaming: refused unless they may be cut off.
    rt.generations_in_flight = 2;
    // The refusal comes before the stop, so the first server is still alive after it.
    EXPECT_EQ(error_of([&] {
                  switch_loaded_model(rt, "other", InterruptGenerations::No, AcceptRisk::No, fresh);
              }),
              "runtime error: 2 generation(s) are still running; switching to other would "
              "interrupt them");
    EXPECT_TRUE(platform::process_alive(first.pid));
    const auto second =
        switch_loaded_model(rt, "other", InterruptGenerations::Yes, AcceptRisk::No, fresh);
    rt.generations_in_flight = 0;
    EXPECT_EQ(second.model_id, "other");
    EXPECT_FALSE(platform::process_alive(first.pid));
    // One snapshot in total: the refused switch took none, and the one that went through took
    // exactly one.
    EXPECT_EQ(snapshots, 1);
    // The fresh figures also replace the ones stored in the runtime, so later plans use them.
    EXPECT_EQ(rt.read_snapshot(), core::test_machine(32));
    const auto released = log.find("the previous model released its memory");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].fields[0].value, std::to_string(first.pid));

    // A model that will not load after the stop keeps the load's kind.
    EXPECT_EQ(error_of([&] {
                  switch_loaded_model(rt, "ghost", InterruptGenerations::No, AcceptRisk::No, fresh);
              }),
              "not found: stopped the previous model but ghost still would not load: ghost is "
              "not installed");
    EXPECT_FALSE(platform::process_alive(second.pid));
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
}

}  // namespace
}  // namespace sorvanel::llama::runtime
