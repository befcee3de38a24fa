// The report commands through the bridge: golden answers on a fixed machine
// snapshot with the fake inference server, the recommendation and the
// preview against the load planner, the benchmark, GGUF inspection, and the
// diagnostics report keeping private data out.

#include "commands/report_commands.hpp"

#include "command_harness.hpp"
#include "commands/model_commands.hpp"
#include "commands/runtime_control_commands.hpp"
#include "package_fixture.hpp"
#include "paths_log_fixtures.hpp"
#include "services/diagnostics_report.hpp"

#include "sorvanel/core/budget.hpp"
#include "sorvanel/llama/capabilities.hpp"
#include "sorvanel/llama/diagnostics.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/llama/plan.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/plugins/install.hpp"
#include "sorvanel/plugins/registry.hpp"
#include "sorvanel/storage/database.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sorvanel::desktop {
namespace {

namespace fs = std::filesystem;
namespace rt = llama::runtime;
using core::json::Json;
using paths_log_test::ScopedEnv;

// 1024 cubed, so 3 * kGiB is the 3221225472 bytes of used swap in the golden hardware report.
constexpr std::uint64_t kGiB = 1'073'741'824;

// A machine whose every figure the report shows is fixed.
core::HardwareProfile fixed_machine() {
    // Total and available memory stay as the 16 GiB test machine sets them (16 and 12 GiB in the
    // golden report); the lines below fix the figures that the goldens also print.
    core::HardwareProfile m = core::test_machine(16);
    m.os_version = "Debian GNU/Linux 12 (6.1.0-28-amd64)";
    m.cpu_brand = "Test CPU";
    m.cpu_cores_physical = 8;
    m.cpu_cores_logical = 16;
    // 3 of 8 GiB in use on a 16 GiB machine is a heavy case in the SwapRule table too, hence
    // swap_is_heavy true in the golden report.
    m.swap_used_bytes = 3 * kGiB;
    m.swap_total_bytes = 8 * kGiB;
    // A battery whose charge is unknown: the JSON report prints the percentage as null and the
    // diagnostics text prints it as None.
    m.power_source = core::PowerSource::battery(std::nullopt);
    m.measured_at = 1'700'000'000;
    return m;
}

// Golden answers: every byte of these is checked.
constexpr const char* kHardwareReportGolden =
    R"golden({"hardware":{"os":"linux","os_version":"Debian GNU/Linux 12 (6.1.0-28-amd64)","arch":"x86_64","cpu_brand":"Test CPU","cpu_cores_physical":8,"cpu_cores_logical":16,"cpu_cores_performance":null,"cpu_cores_efficiency":null,"total_memory_bytes":17179869184,"available_memory_bytes":12884901888,"free_memory_bytes":null,"reclaimable_memory_bytes":null,"wired_memory_bytes":null,"compressed_memory_bytes":null,"swap_used_bytes":3221225472,"swap_total_bytes":8589934592,"memory_pressure":"normal","paging":{"pageouts_per_sec":null,"swapouts_per_sec":null,"interval_secs":null,"page_size_bytes":null},"gpu_name":null,"gpu_vendor":null,"gpu_cores":null,"gpu_memory_bytes":null,"unified_memory":false,"free_disk_bytes":null,"accelerators":["cpu"],"power_source":{"source":"battery","percent":null},"thermal":"unknown","measured_at":1700000000},"profile":"balanced","budget":{"bytes":9792525701,"basis":"total_memory","reasons":["hardware.budget.limited_by_policy_share","hardware.budget.from_available","hardware.budget.pressure_normal"],"breakdown":{"total_bytes":17179869184,"available_bytes":12884901888,"free_bytes":null,"reclaimable_bytes":null,"recoverable_bytes":null,"system_reserve_bytes":1717986918,"usable_bytes":11166914970,"situation_factor":0.95,"capped_by_total_share":true,"bytes_if_calm":10307921920,"memory_pressure":"normal","paging_pressure":"unknown","swapout_bytes_per_sec":null}},"recommended_threads":6,"swap_is_heavy":true,"backend_version":null,"backend_flag_count":null,"generations_in_flight":0,"budget_after_unload":null,"loaded_resident_bytes":null,"policy":"balanced"})golden";
// The tiny model's plan on a 16 GiB test machine. The budget equals the one in the hardware
// golden, where 10307921920 calm bytes times the situation factor 0.95 come to about 9792525701.
// The KV cache of 524288 bytes is 256 bytes for each of the 2048 context tokens.
constexpr const char* kPreviewGolden =
    R"golden({"context_length":2048,"gpu_layers":0,"threads":2,"accelerator":"cpu","kv_cache_bytes":524288,"memory_budget_bytes":9792525701,"estimated_total_bytes":336068608,"notes":["hardware.budget.limited_by_policy_share","hardware.budget.from_available","hardware.budget.pressure_normal"]})golden";
// Holds just the fields that stay the same between runs. Context, threads, KV cache and notes
// repeat those of the preview golden, so a server that ran with another plan than the previewed
// one would fail here.
constexpr const char* kRunningDiagnosticsGolden =
    R"golden({"backend_version":"llama.cpp b0","context_length":2048,"gpu_layers":0,"threads":2,"kv_cache_bytes":524288,"plan_notes":["hardware.budget.limited_by_policy_share","hardware.budget.from_available","hardware.budget.pressure_normal"]})golden";
// A * stands where the test has overwritten a measured value before comparing. completion_tokens
// can stay exact because the fake server is told to reply in three pieces.
constexpr const char* kBenchmarkGolden =
    R"golden({"model_id":"tiny","backend":"llama.cpp b0","profile":"balanced","accelerator":"cpu","context_length":2048,"gpu_layers":0,"threads":2,"batch_size":512,"kv_cache_type":"f16","load_ms":"*","prompt_tokens":"*","completion_tokens":3,"first_token_ms":"*","total_ms":"*","tokens_per_second":"*","peak_resident_bytes":"*","prompt":"List three facts about the Alps.","max_tokens":96,"measured_at":"*"})golden";
// Compared as one whole string, so column padding and line order count. Sizes are printed in MB:
// 12 GiB of available memory becomes 12288. The version and schema lines are literal text and have
// to be edited here when the program's own values change.
constexpr const char* kReportGolden = R"golden(Sorvanel diagnostics
Contains no chats, documents, folder names or file contents.

version          1.1.0-beta.5
platform         linux Debian GNU/Linux 12 (6.1.0-28-amd64) (x86_64)
database schema  v4
host API         0.2.0
session          wayland
sound server     pipewire
WebKitGTK        2.50.6
container memory 2048 MB
container cpus   4 processors

cpu              Test CPU (16 logical)
memory total     16384 MB
memory available 12288 MB
memory pressure  Normal
power            Battery { percent: None }
accelerator      Cpu

backend          llama.cpp b7
backend path     /opt/llama/llama-server
runtime          Idle

models           1
  tiny  unknown  verified=false
plugins          1
  com.example.tool 1.0.0  enabled=false compatible=true

language         En
profile          Balanced
memory policy    Balanced
models folder    default
data folder      /srv/data
)golden";

// Gives each test its own harness, scratch folder and app state. A test first puts a runtime in
// the app state, mostly through use_fake, then calls commands by name through m_harness and
// compares the JSON answers. Because the commands and the test share that one runtime, a test can
// load or alter it directly and see the effect in the next answer.
class ReportCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The ownership records are reached through a free function and so are not part of the
        // harness. Their folder is pointed into the scratch folder before a test can start a
        // server, which keeps test records apart from real ones.
        llama::ownership::lock_records().state().folder =
            (m_harness.scratch() / "backends").string();
        // Tests copy model files straight into this folder, so it has to exist first.
        fs::create_directories(models());
    }
    void TearDown() override {
        // The runtime goes before the records folder is cleared, so whatever its teardown does
        // with the records still happens in the scratch folder.
        m_harness.app_state().runtime.reset();
        llama::ownership::lock_records().state().folder.reset();
    }

    // Reads the layout on each call, so it follows a test that points the models folder elsewhere.
    fs::path models() { return m_harness.app_state().layout.models; }

    void install_tiny() { testing::install_tiny_model(models(), "tiny"); }

    // A runtime on `machine` whose server is the fake with `scenario`, its
    // capabilities probed (or none), with the tiny model installed.
    rt::Runtime& use_fake(const core::HardwareProfile& machine, const Json& scenario = {},
                          bool probed = true) {
        install_tiny();
        // The same server folder is used on each call, so a test that calls use_fake again places
        // the fake over the earlier one.
        const auto program =
            test_support::place_fake_llama_server(m_harness.scratch() / "server", scenario);
        // The version is simply stated here, not asked of the program; the goldens and the version
        // checks expect this exact text.
        llama::binary::BackendInfo backend{program.string(), "llama.cpp b0"};
        std::optional<llama::capabilities::BackendCapabilities> capabilities;
        // Probing needs the program on disk, so it comes after the fake is placed. The flag count
        // in the hardware report is checked against this result.
        if (probed) capabilities = llama::capabilities::probe_capabilities(backend);
        // Replaces the runtime that the app state holds. A reference returned by an earlier call
        // must not be used after this, nor after the pointer is reset.
        m_harness.app_state().runtime = std::make_shared<rt::Runtime>(
            rt::RuntimeParts{std::make_shared<const models::store::ModelStore>(models()), machine,
                             backend, capabilities});
        return *m_harness.app_state().runtime;
    }

    // Follows the shared pointer anew each time, so it finds the runtime of the latest use_fake
    // call. The pointer must not be null.
    rt::Runtime& runtime() { return *m_harness.app_state().runtime; }

    // Registers just the three command groups that these tests call. As a member it is built
    // before SetUp runs, so SetUp can already use its scratch folder and app state.
    testing::CommandHarness m_harness{[](commands::CommandRegistry& registry) {
        commands::register_report_commands(registry);
        commands::register_runtime_control_commands(registry);
        commands::register_model_commands(registry);
    }};
};

// --- hardware report -----------------------------------------------------------

TEST_F(ReportCommands, AModelsFolderThatCannotBeMadeIsNamedInPlaceOfTheList) {
    // The temporary stream closes at the end of the statement and leaves a plain file behind.
    // Making a folder beneath that file then fails with "Not a directory", which is error 20 on
    // Linux.
    std::ofstream(m_harness.scratch() / "occupied") << "a file where the folder should be";
    const fs::path chosen = m_harness.scratch() / "occupied" / "models";
    m_harness.app_state().layout.models = chosen;

    const Json error = m_harness.error("list_models", Json::object());
    EXPECT_EQ(error["code"], "io");
    EXPECT_EQ(error["message"], "io error: cannot list models: the models folder " +
                                    chosen.string() +
                                    " is unavailable: Not a directory (os error 20)");
}

TEST_F(ReportCommands, HardwareReportWithoutAServerIsGolden) {
    // With neither a backend nor capabilities, the version, the flag count, the loaded memory and
    // the budget after an unload come out as null in the golden.
    m_harness.app_state().runtime = std::make_shared<rt::Runtime>(
        rt::RuntimeParts{std::make_shared<const models::store::ModelStore>(models()),
                         fixed_machine(), std::nullopt, std::nullopt});
    // The dumped text is compared rather than the parsed value, so key order and number format are
    // checked as well.
    EXPECT_EQ(m_harness.ok("get_hardware_report").dump(), kHardwareReportGolden);
}

TEST_F(ReportCommands, HardwareReportWithARunningServerShowsItsMemoryAndFlags) {
    auto& rt = use_fake(fixed_machine());
    // A server process has to be running, because the loaded memory and the budget after an unload
    // are null without one.
    rt::load(rt, "tiny", rt::AcceptRisk::No);
    const Json report = m_harness.ok("get_hardware_report");
    EXPECT_EQ(report["backend_version"], "llama.cpp b0");
    EXPECT_EQ(report["backend_flag_count"],
              llama::capabilities::option_count(*rt.clone_capabilities()));
    // The equality above would also hold if the probe had found no flags and both counts were
    // zero; this bound shows that flags were really read from the fake.
    EXPECT_GT(report["backend_flag_count"].get<std::uint64_t>(), 10u);
    EXPECT_GT(report["loaded_resident_bytes"].get<std::uint64_t>(), 0u);
    // Stops the test if the field is null, before the next check indexes into it.
    ASSERT_TRUE(report["budget_after_unload"].is_object());
    // The server's memory counts as recoverable after an unload.
    EXPECT_GT(report["budget_after_unload"]["breakdown"]["recoverable_bytes"].get<std::uint64_t>(),
              0u);
    EXPECT_EQ(report["generations_in_flight"], 0);
}

TEST(SwapRule, ComparisonsAreStrictAndAnEmptySwapIsNeverHeavy) {
    struct Case {
        double used_gib, total_gib;
        std::optional<double> memory_gib;
        bool heavy;
    };
    // 2 of 8 GiB with 20 GiB of memory is exactly a quarter of the swap and a tenth of the memory,
    // and is not heavy. 3 of 16 GiB is below a quarter of the swap but an eighth of 24 GiB of
    // memory, and is heavy; with the memory unknown the same swap is not. With a swap size of 0
    // even 1 GiB in use does not count.
    for (const Case& c : std::vector<Case>{{1, 8, 16, false},
                                           {3, 8, 16, true},
                                           {3, 16, 24, true},
                                           {2, 8, 20, false},
                                           {2.5, 8, 16, true},
                                           {1, 0, 16, false},
                                           {3, 16, std::nullopt, false}}) {
        // Starting from an unknown machine leaves the swap and memory figures of the row as the
        // only ones set.
        core::HardwareProfile m = core::unknown_machine();
        // Quarters and halves of a GiB are exact in a double (2.5 GiB is 2684354560 bytes), so the
        // cast does not push a boundary row over its limit.
        m.swap_used_bytes = static_cast<std::uint64_t>(c.used_gib * kGiB);
        m.swap_total_bytes = static_cast<std::uint64_t>(c.total_gib * kGiB);
        if (c.memory_gib) m.total_memory_bytes = static_cast<std::uint64_t>(*c.memory_gib * kGiB);
        EXPECT_EQ(commands::swap_is_heavy(m), c.heavy) << c.used_gib << " of " << c.total_gib;
    }
    // A machine with no figures filled in counts as not heavy.
    EXPECT_FALSE(commands::swap_is_heavy(core::unknown_machine()));
}

// --- recommendations and preview against the planner -------------------------

// One table drives the recommendation and the preview: on each machine and
// policy, every recommended catalogue model is one the planner would load
// without the user's consent, and the preview of the installed model is the
// plan the load then really runs with.
TEST_F(ReportCommands, RecommendationAndPreviewAgreeWithThePlanner) {
    struct Row {
        std::uint32_t gigabytes;
        core::MemoryPolicy policy;
        std::size_t named;  // tiers that name a model
        bool loadable;      // whether the tiny model fits
    };
    const auto catalog = models::catalog::builtin_catalog();
    // The 2 GiB row covers refusal: no tier names a model and even the tiny one does not fit. The
    // other rows cover success under each of the three policies, with a model named in every tier.
    for (const Row& row : std::vector<Row>{{2, core::MemoryPolicy::Safe, 0, false},
                                           {8, core::MemoryPolicy::Balanced, 3, true},
                                           {16, core::MemoryPolicy::Safe, 3, true},
                                           {64, core::MemoryPolicy::Advanced, 3, true}}) {
        SCOPED_TRACE(row.gigabytes);
        const core::HardwareProfile machine = core::test_machine(row.gigabytes);
        auto& rt = use_fake(machine);
        core::AppSettings settings = storage::load_settings(m_harness.store());
        settings.memory_policy = row.policy;
        storage::save_settings(m_harness.store(), settings);
        // The policy lives both in the saved settings and in the runtime. Both are set, so the
        // recommendation, the preview and the load work from the same one.
        rt.set_memory_policy(row.policy);

        const Json tiers = m_harness.ok("get_model_recommendations");
        // Three tiers come back even when nothing fits; an empty tier has a null model and a
        // reason instead of being left out.
        ASSERT_EQ(tiers.size(), 3u);
        std::size_t named = 0;
        for (const Json& tier : tiers) {
            if (tier["model_id"].is_null()) {
                EXPECT_EQ(tier["reasons"], Json::array({"models.why.nothing_fits"}));
                EXPECT_EQ(tier["model_name"], nullptr);
                continue;
            }
            ++named;
            const auto entry =
                models::catalog::find_catalog_entry(tier["model_id"].get<std::string>());
            ASSERT_TRUE(entry);
            EXPECT_EQ(tier["model_name"], entry->name);
            // Built from the catalogue entry alone, which is enough for the planner, so no model
            // file is needed for the recommended models.
            models::store::InstalledModel model;
            model.descriptor = *entry;
            // With AcceptRisk::No the planner throws for a model that needs the user's consent, so
            // a plan without an exception proves that the recommendation is loadable as it stands.
            EXPECT_NO_THROW(rt::plan_load(model, std::nullopt, machine, rt.profile(), row.policy,
                                          rt::AcceptRisk::No))
                << entry->id;
        }
        EXPECT_EQ(named, row.named);

        // Uses call and not ok, since a refusal is a valid outcome here and both branches look
        // into the answer.
        const auto preview = m_harness.call("plan_model_load", {{"modelId", "tiny"}});
        if (preview.ok) {
            rt::load(rt, "tiny", rt::AcceptRisk::No);
            // Compared before the unload, while the runtime still holds the configuration that the
            // server was started with.
            EXPECT_EQ(preview.value, rt::load_plan_preview_json(*rt::loaded_config(rt)));
            rt::unload(rt);
        } else {
            // The preview refuses exactly as the load does.
            EXPECT_EQ(preview.value["code"], "insufficient_memory");
            // A load that succeeds here is reported as a failure; one that throws must carry the
            // same text that the preview gave.
            try {
                rt::load(rt, "tiny", rt::AcceptRisk::No);
                ADD_FAILURE() << "the load went ahead";
            } catch (const core::CoreError& error) {
                EXPECT_EQ(preview.value["message"], error.display());
            }
        }
        // The branches above only prove that preview and load agree. This ties them to the row, so
        // that both refusing by mistake would still fail.
        EXPECT_EQ(preview.ok, row.loadable);
        // Lets go of this row's runtime before the next row places its fake server in the same
        // folder.
        m_harness.app_state().runtime.reset();
    }
}

TEST_F(ReportCommands, PlanPreviewIsGoldenAndRefusesAnUnknownModel) {
    use_fake(core::test_machine(16));
    EXPECT_EQ(m_harness.ok("plan_model_load", {{"modelId", "tiny"}}).dump(), kPreviewGolden);
    // A well-formed call for a model that is not installed fails inside the command and gives an
    // object with a code and a message.
    EXPECT_EQ(m_harness.error("plan_model_load", {{"modelId", "nope"}}),
              (Json{{"code", "not_found"}, {"message", "not found: nope is not installed"}}));
    // A missing argument is turned down before the command runs, and the answer is a plain string
    // without a code, so the raw value is compared.
    EXPECT_EQ(m_harness.call("plan_model_load", Json::object()).value,
              "invalid args `modelId` for command `plan_model_load`: command plan_model_load "
              "missing required key modelId");
}

// The model list assesses an installed model by the plan a load would run
// with: its figures are the preview's, and a model the planner refuses is
// still listed, on its catalogue figures.
TEST_F(ReportCommands, TheModelListAssessesInstalledModelsByTheirLoadPlan) {
    // Searches by id and returns a copy, so the entries stay valid when list is assigned again
    // further down.
    auto entry_of = [](const Json& list, const std::string& id) {
        for (const Json& entry : list)
            if (entry["id"] == id) return entry;
        ADD_FAILURE() << id << " is not listed";
        return Json();
    };
    use_fake(core::test_machine(16));
    // A second copy whose record knows the file's size, so the plan knows the
    // model's own memory.
    const fs::path sized = models::store::model_path_for_id(models(), "sized");
    fs::copy_file(test_support::tiny_model(), sized);
    models::ModelDescriptor descriptor;
    // The same id that the file's path was made from, so the record and the file belong together.
    descriptor.id = descriptor.name = "sized";
    descriptor.source = models::ModelSource::Imported;
    // This size is what sets the copy apart from tiny: with it the list can give a planned memory
    // estimate.
    descriptor.file_size_bytes = fs::file_size(sized);
    models::store::write_sidecar(sized, descriptor, models::VerifyOutcome::no_trusted_checksum(""));

    const Json preview = m_harness.ok("plan_model_load", {{"modelId", "sized"}});
    Json list = m_harness.ok("list_models");
    const Json with_size = entry_of(list, "sized");
    EXPECT_EQ(with_size["estimate_source"], "planned");
    // The list and the preview have to reach the same figures, or the user would see one memory
    // need in the list and another on loading.
    EXPECT_EQ(with_size["required_bytes"], preview["estimated_total_bytes"]);
    EXPECT_EQ(with_size["planned_context_length"], preview["context_length"]);
    // A quarter of the 2048 tokens that the plan chooses on this machine.
    EXPECT_EQ(with_size["reduced_context_length"], 512);
    EXPECT_EQ(with_size["requirements"]["model_memory"]["source"], "planned");

    // Without the model's size there is no planned estimate, but the context
    // the load would choose is still given.
    const Json without_size = entry_of(list, "tiny");
    EXPECT_NE(without_size["estimate_source"], "planned");
    // The preview is the one for sized, so this also shows that a missing size does not change the
    // chosen context.
    EXPECT_EQ(without_size["planned_context_length"], preview["context_length"]);

    // Catalogue models that are not installed have no plan.
    EXPECT_EQ(list[0]["planned_context_length"], nullptr);

    // On a machine the planner refuses the model on, it is listed unplanned.
    use_fake(core::test_machine(2));
    // The new runtime keeps the same models folder, so both copies are still installed. The policy
    // goes into the settings and the runtime, as both are consulted.
    core::AppSettings settings = storage::load_settings(m_harness.store());
    settings.memory_policy = core::MemoryPolicy::Safe;
    storage::save_settings(m_harness.store(), settings);
    runtime().set_memory_policy(core::MemoryPolicy::Safe);
    // Makes sure that the planner really refuses here; otherwise the checks below would prove
    // nothing about a refused model.
    ASSERT_FALSE(m_harness.call("plan_model_load", {{"modelId", "sized"}}).ok);
    list = m_harness.ok("list_models");
    const Json refused = entry_of(list, "sized");
    EXPECT_EQ(refused["planned_context_length"], nullptr);
    EXPECT_NE(refused["estimate_source"], "planned");
    EXPECT_TRUE(refused["installed"]);
}

// --- diagnostics and benchmark --------------------------------------------------

TEST_F(ReportCommands, RuntimeDiagnosticsFollowTheServer) {
    auto& rt = use_fake(core::test_machine(16));
    // Before a load the backend's version is already known, while the process id is null and the
    // log is empty.
    const Json idle = m_harness.ok("get_runtime_diagnostics");
    EXPECT_EQ(idle["backend_version"], "llama.cpp b0");
    EXPECT_EQ(idle["pid"], nullptr);
    EXPECT_EQ(idle["log_tail"], Json::array());

    const auto loaded = rt::load(rt, "tiny", rt::AcceptRisk::No);
    Json running = m_harness.ok("get_runtime_diagnostics");
    // The process id and port must be those that the load returned, which shows that the report
    // describes this very server.
    EXPECT_EQ(running["pid"], loaded.pid);
    EXPECT_EQ(running["port"], loaded.port);
    EXPECT_GT(running["resident_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_FALSE(running["log_tail"].empty());
    // backend_path contains the scratch folder and the others depend on the process, so they are
    // taken out before the exact comparison.
    for (const char* varying : {"backend_path", "pid", "port", "resident_bytes", "log_tail"})
        running.erase(varying);
    EXPECT_EQ(running.dump(), kRunningDiagnosticsGolden);
}

TEST_F(ReportCommands, BenchmarkRunsThroughTheGenerationPathAndIsGolden) {
    auto& rt = use_fake(core::test_machine(16), {{"reply", {"Snow", " and", " rock"}}});
    // A benchmark does not load a model by itself: it is refused, and the status check below shows
    // that the runtime is still idle afterwards.
    EXPECT_EQ(m_harness.error("run_benchmark", Json::object()),
              (Json{{"code", "runtime"},
                    {"message", "runtime error: load a model before measuring it"}}));
    EXPECT_TRUE(std::holds_alternative<rt::status::Idle>(rt.read_status()));
    // A value of the wrong type is also refused as a plain string, which names the argument as the
    // caller wrote it.
    EXPECT_EQ(m_harness.call("run_benchmark", {{"maxTokens", "many"}}).value,
              "invalid args `maxTokens` for command `run_benchmark`: invalid type: string "
              "\"many\", expected u32");

    rt::load(rt, "tiny", rt::AcceptRisk::No);
    // A null limit counts as not given, so the default of 96 tokens applies; both the golden and
    // the request further down show it.
    Json result = m_harness.ok("run_benchmark", {{"maxTokens", nullptr}});
    EXPECT_GT(result["peak_resident_bytes"].get<std::uint64_t>(), 0u);
    // Taken from the real clock, so it can only be bounded from below.
    EXPECT_GT(result["measured_at"].get<std::int64_t>(), 1'700'000'000);
    // The values are overwritten and not erased, so the golden still checks that each field is
    // there and in its place.
    for (const char* varying : {"load_ms", "first_token_ms", "total_ms", "tokens_per_second",
                                "peak_resident_bytes", "measured_at", "prompt_tokens"})
        result[varying] = "*";
    EXPECT_EQ(result.dump(), kBenchmarkGolden);

    // The request the server saw: the fixed prompt at temperature 0.
    const auto program = m_harness.scratch() / "server" / "llama-server";
    Json request;
    // Journal entries without a body are skipped and later ones replace earlier ones, so request
    // ends up as the last one sent with a body. If there was none it stays null and the assertion
    // below stops the test.
    for (const auto& entry : test_support::fake_journal(program))
        if (entry.contains("body")) request = entry["body"];
    ASSERT_TRUE(request.is_object());
    // The prompt is looked up as the last message, so messages placed before it would not break
    // the check.
    EXPECT_EQ(request["messages"].back()["content"], "List three facts about the Alps.");
    EXPECT_EQ(request["temperature"], 0);
    EXPECT_EQ(request["max_tokens"], 96);
}

// --- GGUF inspection ------------------------------------------------------------

TEST_F(ReportCommands, InspectsTheTinyModelAndAForeignVocabularyFile) {
    use_fake(core::test_machine(16));
    const Json tiny =
        m_harness.ok("inspect_gguf_file", {{"path", test_support::tiny_model().string()}});
    EXPECT_EQ(tiny["file_name"], "tiny-llama.gguf");
    // The size is read from the file itself, so it is known here although the installed tiny
    // model's record lacks it.
    EXPECT_EQ(tiny["file_size_bytes"], test_support::kTinyModelSize);
    EXPECT_EQ(tiny["architecture"], "llama");
    EXPECT_EQ(tiny["has_chat_template"], true);
    EXPECT_EQ(tiny["problems"], Json::array());
    EXPECT_EQ(tiny["fit"], "good");
    EXPECT_TRUE(tiny["free_disk_bytes"].is_number());
    // The keys in the order in which the answer must list them.
    const std::vector<std::string> keys{"file_name",
                                        "file_size_bytes",
                                        "name",
                                        "architecture",
                                        "size_label",
                                        "quantization",
                                        "quantization_label",
                                        "context_length",
                                        "license",
                                        "organization",
                                        "languages",
                                        "has_chat_template",
                                        "thinking",
                                        "sampling",
                                        "estimated_memory_bytes",
                                        "problems",
                                        "fit",
                                        "memory_class_gb",
                                        "free_disk_bytes"};
    std::vector<std::string> seen;
    for (const auto& [key, value] : tiny.items()) seen.push_back(key);
    // Vectors compare element by element, so a key that is added, dropped or moved fails the test.
    EXPECT_EQ(seen, keys);

    // A vocabulary-only file from llama.cpp's own writer: it has no chat
    // template, so it cannot serve as a chat model.
    const Json vocab = m_harness.ok("inspect_gguf_file",
                                    {{"path", test_support::foreign_gguf("llama-spm").string()}});
    EXPECT_EQ(vocab["file_name"], "ggml-vocab-llama-spm.gguf");
    EXPECT_EQ(vocab["architecture"], "llama");
    // The problem is listed in a successful answer instead of failing the call. The braces nest as
    // array, object, then key with value.
    EXPECT_EQ(vocab["problems"], Json::array({{{"kind", "no_chat_template"}}}));
}

TEST_F(ReportCommands, InspectionRefusesABlankPathAndOpensAPathUntrimmed) {
    use_fake(core::test_machine(16));
    // Blanks alone count as an empty path and are refused before a file is opened.
    EXPECT_EQ(m_harness.error("inspect_gguf_file", {{"path", "   "}}),
              (Json{{"code", "invalid_input"},
                    {"message", "invalid input: the path must not be empty"}}));
    // The added space names a file that does not exist. If the command trimmed paths, it would
    // open the tiny model and succeed instead.
    const Json trailing =
        m_harness.error("inspect_gguf_file", {{"path", test_support::tiny_model().string() + " "}});
    EXPECT_EQ(trailing["code"], "io");
}

// --- diagnostics report ------------------------------------------------------------

TEST_F(ReportCommands, DiagnosticsReportKeepsPlantedSecretsOut) {
    const std::string home = (m_harness.scratch() / "home" / "zelda-quist").string();
    // Set before the report is made, because the shortening to ~ depends on HOME.
    ScopedEnv env{{"HOME", home}, {"USERPROFILE", std::nullopt}};
    const std::string api_key = "sk-live-5f2d8a9b3c4e6f7a8b9c0d1e2f3a4b5c";
    const std::string chat = "my bank PIN is 4711, please remember";

    auto& rt = use_fake(core::test_machine(16));
    // The data folder and the chosen models folder sit in the home folder.
    m_harness.app_state().layout.root = fs::path(home) / "sorvanel";
    core::AppSettings settings = storage::load_settings(m_harness.store());
    // A chosen models folder inside the home folder puts the user's name into the settings, one of
    // the places from which it could reach the report.
    settings.models_dir = home + "/models";
    storage::save_settings(m_harness.store(), settings);
    m_harness.app_state().runtime->set_selected_model("tiny");
    // A failed load whose message quotes the server's output: a path in the
    // home folder, the key and the chat text.
    *rt.lock_state() = rt::state::Failed{"runtime", "runtime error: server exited: cannot open " +
                                                        home + "/models/tiny.gguf (key " + api_key +
                                                        ") while answering: " + chat};

    const std::string report = m_harness.ok("export_diagnostics").get<std::string>();
    // The folder name and the number are searched for on their own as well, since a report that
    // cut only part of a path or message would pass a search for the whole string.
    for (const std::string& secret :
         {home, std::string("zelda-quist"), api_key, chat, std::string("4711")})
        EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
    // The code of the failure is kept and its message is dropped, as the message can quote the
    // server's output.
    EXPECT_NE(report.find("runtime          Failed { code: \"runtime\" }\n"), std::string::npos)
        << report;
    // A chosen models folder is described in words without its path, while the data folder is
    // shown with the home part shortened.
    EXPECT_NE(report.find("models folder    chosen by the user\n"), std::string::npos);
    EXPECT_NE(report.find("data folder      ~/sorvanel\n"), std::string::npos);
}

TEST_F(ReportCommands, DiagnosticsReportIsGoldenOnFixedInputs) {
    // No path in this report lies under this home folder, so /srv/data and the backend path are
    // printed in full.
    ScopedEnv env{{"HOME", "/home/nobody-here"}, {"USERPROFILE", std::nullopt}};
    m_harness.app_state().runtime = std::make_shared<rt::Runtime>(rt::RuntimeParts{
        std::make_shared<const models::store::ModelStore>(models()), fixed_machine(),
        llama::binary::BackendInfo{"/opt/llama/llama-server", "llama.cpp b7"}, std::nullopt});
    // The measured system's own name must not stand in for the word the
    // program was built for.
    auto machine = fixed_machine();
    machine.os = "Linux";
    // Swaps the machine inside the existing runtime, which is where the report takes its figures
    // from.
    m_harness.app_state().runtime->replace_snapshot(machine);
    install_tiny();
    auto& state = m_harness.app_state();
    // The host version given here is the one that the package is judged against; the golden
    // expects compatible=true.
    const auto registry =
        plugins::registry::open_registry(m_harness.scratch() / "plugins", "0.2.0");
    // Installing does not switch a plug-in on, hence enabled=false in the golden.
    plugins::registry::install_plugin_package(
        *registry,
        plugins::fixture::write_package(m_harness.scratch() / "tool", "com.example.tool"));
    // Session facts are handed in and not looked up, so the result does not depend on the desktop
    // running the test. 2 GiB prints as 2048 MB and 4 as "4 processors".
    support::SystemFacts facts{"wayland", "pipewire", "2.50.6", {2 * kGiB, 4}};
    // Calls the report function directly instead of the command, so that these facts and this
    // registry can be passed in.
    const std::string report = support::diagnostics_report(
        {"/srv/data", state.storage.get(), models(), state.runtime.get(), facts, registry.get()});
    EXPECT_EQ(report, kReportGolden);
}

TEST_F(ReportCommands, DiagnosticsReportNamesUnreadableSettingsAndGoesOn) {
    {
        // The inner block ends the statement and releases the database lock before the command
        // below needs the database.
        auto db = storage::lock(m_harness.store());
        // Stores the value as a blob where text is expected, so reading the settings fails with a
        // storage error.
        storage::Statement blob(
            db.connection(),
            "INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', "
            "x'7b7d')");
        blob.execute();
    }
    const std::string report = m_harness.ok("export_diagnostics").get<std::string>();
    // The data folder line has to follow directly, which shows that the report went on and that
    // one line took the place of the settings lines.
    EXPECT_NE(report.find("\nsettings         unreadable: storage\ndata folder      "),
              std::string::npos)
        << report;
    // The leading line break ties each label to the start of a line, so the same word inside
    // another line does not count.
    for (const char* label : {"language ", "profile ", "memory policy ", "models folder "})
        EXPECT_EQ(report.find(std::string("\n") + label), std::string::npos) << label;
}

}  // namespace
}  // namespace sorvanel::desktop
