// The runtime's read-only reports: diagnostics of the running server, the
// plan it runs with, and the benchmark through the generation path.

#include "runtime_fixture.hpp"

#include "sorvanel/llama/benchmark.hpp"
#include "sorvanel/llama/diagnostics.hpp"
#include "sorvanel/llama/lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::llama::runtime {
namespace {

using namespace llama::testing;
using Json = nlohmann::ordered_json;

// Adds a runtime that is put into the Running state by hand, so a test chooses each reported
// figure without going through a load.
class Reports : public RuntimeFixture {
protected:
    Reports() : RuntimeFixture("reports") {}

    // A runtime whose Running state holds a stand-in process with `plan`
    // and an output ring that saw `lines` lines.
    Runtime& running_stand_in(LoadPlan plan, int lines) {
        auto& rt = runtime_with({"/opt/llama/llama-server", "llama.cpp b7"});
        platform::SpawnOptions stand_in;
        // A real process that outlives the test's reads: the reports need a live pid whose memory
        // can be measured, and nothing here sends it a request.
        stand_in.program = "/bin/sleep";
        stand_in.args = {"600"};
        auto ring = std::make_shared<server::OutputRing>();
        for (int i = 0; i < lines; ++i) ring->push("line " + std::to_string(i));
        auto running = std::make_unique<RunningModel>();
        running->server_handle = std::make_unique<server::RunningBackend>(
            platform::spawn(stand_in), 41000, std::move(plan), "tiny", "key", ring);
        running->loaded.model_id = "tiny";
        running->loaded.port = 41000;
        // The one figure that can't be fixed in advance; it must be the spawned process's own pid,
        // or the resident memory would be read from the wrong process.
        running->loaded.pid = running->server_handle->pid();
        running->loaded.context_length = 4096;
        running->loaded.gpu_layers = 0;
        running->loaded.threads = 6;
        *rt.lock_state() = state::Running{std::move(running)};
        return rt;
    }
};

TEST_F(Reports, DiagnosticsWithoutAServerAreAllNullAndEmpty) {
    // Built here rather than with runtime_with, which always hands the runtime a backend. Keeping
    // it in m_runtime lets TearDown release it.
    m_runtime = std::make_shared<Runtime>(
        RuntimeParts{std::make_shared<const models::store::ModelStore>(models()),
                     core::test_machine(16), std::nullopt, std::nullopt});
    // The dumped text is compared whole, so the order of the keys counts, and so does an unknown
    // figure being written as null instead of left out.
    EXPECT_EQ(to_json(diagnostics(*m_runtime)).dump(),
              R"({"backend_version":null,"backend_path":null,"port":null,"pid":null,)"
              R"("resident_bytes":null,"context_length":null,"gpu_layers":null,"threads":null,)"
              R"("kv_cache_bytes":null,"plan_notes":[],"log_tail":[]})");
    EXPECT_EQ(backend_resident_bytes(*m_runtime), std::nullopt);
    EXPECT_EQ(loaded_config(*m_runtime), std::nullopt);
}

TEST_F(Reports, DiagnosticsOfAKnownServerThatDoesNotRunShowOnlyTheServer) {
    auto& rt = runtime_with({"/opt/llama/llama-server", "llama.cpp b7"});
    // Each entry makes a fresh state when called, which is then moved into the runtime; the makers
    // themselves can be copied, as the vector's initializer list requires.
    const std::vector<std::function<RuntimeState()>> states{
        [] { return state::Idle{}; }, [] { return state::Dormant{"tiny"}; },
        [] { return state::Loading{"tiny"}; },
        [] {
            return state::Failed{"runtime", "it broke"};
        }};
    for (const auto& make : states) {
        *rt.lock_state() = make();
        // The other fields keep their defaults and the structs are compared whole, so a port, pid
        // or log line left over in any of these states fails the test.
        RuntimeDiagnostics expected;
        expected.backend_version = "llama.cpp b7";
        expected.backend_path = "/opt/llama/llama-server";
        EXPECT_EQ(diagnostics(rt), expected);
        EXPECT_EQ(loaded_config(rt), std::nullopt);
    }
}

TEST_F(Reports, DiagnosticsOfARunningServerCarryItsFiguresAndLastFourHundredLines) {
    LoadPlan plan;
    plan.kv_cache_bytes = 123'456;
    plan.notes = {"hardware.budget.from_available", "runtime.note.context_reduced_for_memory"};
    plan.skipped_options = {"--flash-attn"};
    // The plan is passed by copy, which leaves this one intact for the comparison with
    // loaded_config at the end.
    auto& rt = running_stand_in(plan, 1000);

    const RuntimeDiagnostics d = diagnostics(rt);
    const Json json = to_json(d);
    EXPECT_EQ(json["port"], 41000);
    EXPECT_EQ(json["pid"], d.pid.value());
    EXPECT_GT(json["resident_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(json["context_length"], 4096);
    EXPECT_EQ(json["gpu_layers"], 0);
    EXPECT_EQ(json["threads"], 6);
    EXPECT_EQ(json["kv_cache_bytes"], 123'456);
    EXPECT_EQ(json["plan_notes"], Json(plan.notes));
    ASSERT_EQ(d.log_tail.size(), 400u);
    EXPECT_EQ(d.log_tail.front(), "line 600");
    EXPECT_EQ(d.log_tail.back(), "line 999");
    EXPECT_TRUE(backend_resident_bytes(rt).has_value());
    EXPECT_EQ(loaded_config(rt), plan);  // notes and skipped options included
}

TEST(BenchmarkRules, TokenLimitIsClampedAndRateCountsOnlyTheTimeAfterTheFirstPiece) {
    EXPECT_EQ(benchmark_token_limit(std::nullopt), 96u);
    // Limits are held between 16 and 512, both included: 0 rises to 16, 17 passes unchanged and
    // 100000 falls to 512.
    for (const auto& [given, used] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0, 16}, {16, 16}, {17, 17}, {512, 512}, {100000, 512}})
        EXPECT_EQ(benchmark_token_limit(given), used) << given;
    // 40 tokens over 1200 - 200 = 1000 ms make 40.0 a second; the first token is still counted,
    // otherwise the rate would be 39.0.
    EXPECT_EQ(tokens_per_second(40, 200, 1200), 40.0);
    EXPECT_EQ(tokens_per_second(1, 500, 500), std::nullopt);  // the only piece came last
    EXPECT_EQ(tokens_per_second(0, 100, 900), std::nullopt);
}

TEST_F(Reports, BenchmarkRefusesWithoutAReadyModelAndLoadsNothing) {
    install("tiny");
    auto& rt = runtime({});
    EXPECT_EQ(error_of([&] { benchmark(rt, std::nullopt); }),
              "runtime error: load a model before measuring it");
    // Still Idle, so the refusal did not start a load of the installed model.
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
}

// The fake server streams the pieces; the probe counts its readings.
TEST_F(Reports, BenchmarkSamplesMemoryBeforeEverySixteenthPieceAndAfter) {
    install("tiny");
    // With 40 pieces, memory is read before pieces 1, 17 and 33 and once at the end, which makes
    // 4. With 15, only the first and the final reading remain.
    for (const auto& [pieces, readings] : std::vector<std::pair<int, int>>{{40, 4}, {15, 2}}) {
        SCOPED_TRACE(pieces);
        std::vector<std::string> reply(static_cast<std::size_t>(pieces), "x");
        auto& rt = runtime({{"reply", reply}});
        const LoadedModel loaded = load(rt, "tiny", AcceptRisk::No);
        int calls = 0;
        const BenchmarkResult result = benchmark(rt, 17, [&](Runtime&) {
            ++calls;
            // Each reading is higher than the one before, so the peak equals the last: 4000 after
            // four calls. Missing the final reading would give 3000.
            return std::optional<std::uint64_t>(1000u * static_cast<std::uint64_t>(calls));
        });
        EXPECT_EQ(calls, readings);
        EXPECT_EQ(result.peak_resident_bytes, 1000u * static_cast<std::uint64_t>(readings));
        EXPECT_EQ(result.model_id, "tiny");
        EXPECT_EQ(result.load_ms, loaded.load_ms);
        EXPECT_EQ(result.max_tokens, 17u);
        EXPECT_EQ(result.prompt, "List three facts about the Alps.");
        // The fake streams its whole reply whatever the limit, so 40 pieces are reported against a
        // limit of 17: the count is of what arrived.
        EXPECT_EQ(result.completion_tokens, static_cast<std::uint32_t>(pieces));
        // The next pass replaces the runtime, so this one gives up its server first.
        unload(rt);
    }
}

TEST_F(Reports, BenchmarkWithAProbeThatKnowsNothingHasNoPeak) {
    install("tiny");
    auto& rt = runtime({{"reply", {"a", "b"}}});
    load(rt, "tiny", AcceptRisk::No);
    const auto result = benchmark(rt, std::nullopt, [](Runtime&) { return std::nullopt; });
    EXPECT_EQ(result.peak_resident_bytes, std::nullopt);
    EXPECT_EQ(to_json(result)["peak_resident_bytes"], nullptr);
}

}  // namespace
}  // namespace sorvanel::llama::runtime
