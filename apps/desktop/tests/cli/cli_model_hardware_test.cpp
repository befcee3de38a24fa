// The console's entry and its model and hardware verbs, run in the test
// process against a scratch data folder, a fixed machine, the tiny model and
// the fake inference server; each run's whole output is compared with its
// golden transcript.

#include "cli/console_text.hpp"
#include "cli/hardware_verbs.hpp"
#include "cli/usage.hpp"
#include "cli_harness.hpp"
#include "fake_hub.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/storage/storage.hpp"

#include <csignal>
#include <regex>

namespace fs = std::filesystem;
using namespace sorvanel;
using namespace sorvanel::desktop;
using cli_test::CliHarness;
using cli_test::Server;

namespace {

// One row of the golden table. The defaults describe a 16 GB machine with no model installed and
// no server, so a row names only its departures from that. Rows are filled by position: one that
// sets a later field must spell out the earlier ones, as the 6 GB row does with `false` and
// `Server::None`, and a new field belongs at the end.
struct GoldenCase {
    // Names the transcript file and also serves as a key: the loop below picks out one row by this
    // text for a different setup.
    const char* golden;
    std::vector<std::string> args;
    bool tiny = false;  // the tiny model installed as "tiny"
    Server server = Server::None;
    std::uint32_t memory_gb = 16;  // the machine's memory
};

// Run-to-run figures of a measured benchmark; everything else is fixed.
std::string mask_measurements(const std::string& text) {
    // Built once and kept for later calls. The raw string needs its `re` delimiter because the
    // pattern itself contains `)"`, which would end a plain one. The value runs up to a comma or
    // line end, so `"load_ms": 12,` becomes `"load_ms": <measured>,` with the comma kept.
    static const std::regex measured(
        R"re("(load_ms|first_token_ms|total_ms|tokens_per_second|peak_resident_bytes|measured_at)": [^,\n]+)re");
    // The key is put back through `$1`, so a missing, renamed or moved figure still shows up as a
    // difference; only its value is ignored.
    return std::regex_replace(text, measured, "\"$1\": <measured>");
}

}  // namespace

// Runs each row through the real entry and compares status, standard output and standard error in
// one go. A missing golden file ends only the helper's call, so the remaining rows still run.
TEST(CliGolden, EachSubcommandPrintsItsTranscript) {
    const std::string tiny_file = test_support::tiny_model().string();
    // Some rows repeat a command on a different setup, such as `model list` with and without the
    // tiny model, so the setup fields matter as much as the words.
    const GoldenCase cases[] = {
        {"model_usage", {"model"}},
        {"model_list_empty", {"model", "list"}},
        {"model_list", {"model", "list"}, true},
        {"model_catalog", {"model", "catalog"}, true},
        {"model_catalog_safe", {"model", "catalog", "--policy", "safe"}},
        {"model_assess", {"model", "assess"}, true, Server::Fake},
        {"model_assess_tiny", {"model", "assess", "tiny"}, true, Server::Fake},
        {"model_assess_nothing", {"model", "assess", "nosuch"}, false, Server::Fake},
        {"model_plan", {"model", "plan", "tiny"}, true, Server::Fake},
        {"model_inspect", {"model", "inspect", tiny_file}, false, Server::Fake},
        {"model_import", {"model", "import", tiny_file}, false, Server::Fake},
        {"model_verify", {"model", "verify", "tiny"}, true},
        {"model_delete", {"model", "delete", "tiny"}, true},
        {"model_download_installed", {"model", "download", "gemma-4-e2b-it-q4_k_m"}},
        {"hardware", {"hardware"}, false, Server::Fake},
        {"hardware_no_server", {"hardware"}},
        {"hardware_memory", {"hardware", "memory"}},
        {"hardware_memory_tiny", {"hardware", "memory", "tiny"}, true, Server::Fake},
        {"hardware_memory_missing", {"hardware", "diagnose", "nosuch"}, false, Server::Fake},
        {"hardware_recommend", {"hardware", "recommend", "--profile", "eco"}},
        // A machine where a single model fits, so a tier names none.
        {"hardware_recommend_one_fits",
         {"hardware", "recommend", "--policy", "advanced"},
         false,
         Server::None,
         6},
        {"hardware_profiles", {"hardware", "profiles", "tiny"}, true, Server::Fake},
        {"hardware_benchmark", {"hardware", "benchmark", "tiny", "5"}, true, Server::Fake},
        // Failures: the error line and status 1.
        {"error_unknown_model_command", {"model", "foo"}},
        {"error_help_after_verb", {"--help", "model"}},
        {"error_model_id_missing", {"model", "plan"}},
        {"error_model_id_empty", {"model", "verify", ""}},
        {"error_path_missing", {"model", "inspect"}},
        {"error_not_in_catalog", {"model", "download", "nosuch"}},
        {"error_not_installed", {"model", "verify", "nosuch"}},
        {"error_inspect_no_file",
         {"model", "inspect", "/nonexistent/model.gguf"},
         false,
         Server::Fake},
        {"error_plan_not_installed", {"model", "plan", "nosuch"}, false, Server::Fake},
        {"error_profile_missing", {"model", "list", "--profile"}},
        {"error_profile_unknown", {"model", "list", "--profile", "turbo"}},
        {"error_policy_missing", {"model", "list", "--policy"}},
        {"error_policy_unknown", {"model", "list", "--policy", "reckless"}},
        {"error_model_option_missing", {"model", "list", "--model"}},
        {"error_first_model_not_installed",
         {"--model", "nosuch", "model", "list"},
         false,
         Server::Fake},
        {"error_hardware_help", {"hardware", "help"}},
        {"error_profiles_id_missing", {"hardware", "profiles"}},
        {"error_benchmark_not_installed", {"hardware", "benchmark", "nosuch"}, false, Server::Fake},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        // A new harness for each row gives it an empty data folder; otherwise an import or delete
        // in one row would change what the next one prints.
        CliHarness harness;
        // Server and machine have to be set before the run, because the harness reads them when
        // the entry calls its context hook.
        harness.server = c.server;
        harness.machine = core::test_machine(c.memory_gb);
        if (c.tiny) harness.install_tiny();
        // This row needs the tiny file under a catalog id, which the `tiny` flag cannot give. The
        // text is wrapped in `std::string` because comparing two `const char*` would compare
        // addresses.
        if (std::string(c.golden) == "model_download_installed") {
            fs::create_directories(harness.models());
            desktop::testing::install_tiny_model(harness.models(), "gemma-4-e2b-it-q4_k_m");
        }
        const auto run = harness.run(c.args);
        // Measurements are masked in every row, so any output using one of those JSON keys loses
        // its value here, not just the benchmark's.
        cli_test::expect_golden(c.golden, mask_measurements(cli_test::transcript(run)));
    }
}

// Uses `run_bare`, since `run` would put `--data-dir` in front and the words would no longer stand
// alone.
TEST(CliGolden, HelpAndVersionWordsNeedNoDataFolder) {
    CliHarness harness;
    // Rows that share a golden name must print exactly the same text. `--policy x -h` still gives
    // the help, so a bad policy value is not rejected first, and `-V` followed by `--help` gives
    // the version.
    const struct {
        const char* golden;
        std::vector<std::string> args;
    } cases[] = {
        {"help", {"help"}},
        {"help", {"--help"}},
        {"help", {"-h"}},
        {"help", {"--policy", "x", "-h"}},
        {"version", {"--version"}},
        {"version", {"-V"}},
        {"version", {"--data-dir", "d", "-V", "--help"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        cli_test::expect_golden(c.golden, cli_test::transcript(harness.run_bare(c.args)));
    }
    EXPECT_FALSE(fs::exists(harness.data()));
}

TEST(CliGolden, WordsThatNameNoCommandEndWithStatusTwoAndNoDataFolder) {
    CliHarness harness;
    // Shared golden names carry meaning here too: `--open models modle` must give the same answer
    // as `modle list`, so the option and its value are passed over when the unknown word is
    // sought. The exit status is checked through the transcript's first line.
    const struct {
        const char* golden;
        std::vector<std::string> args;
    } cases[] = {
        {"error_unknown_command_near", {"modle", "list"}},
        {"error_unknown_command_near", {"--open", "models", "modle"}},
        {"error_unknown_command_far", {"frobnicate"}},
        {"error_unknown_option", {"--data-dri", "x"}},
        {"error_data_dir_empty", {"--data-dir", "", "model", "list"}},
        {"error_data_dir_empty", {"--data-dir", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        cli_test::expect_golden(c.golden, cli_test::transcript(harness.run_bare(c.args)));
    }
    EXPECT_FALSE(fs::exists(harness.data()));
    // Window options and their values are no mistake, nor is a lone option
    // at the end.
    for (const std::vector<std::string>& fine : {std::vector<std::string>{},
                                                 {"--open", "settings"},
                                                 {"--safe-rendering"},
                                                 {"--model", "chat"},
                                                 {"--data-dir"},
                                                 {"--data-dir", "d", "--profile", "eco"}})
        EXPECT_FALSE(cli::find_word_mistake(fine).has_value()) << ::testing::PrintToString(fine);
}

TEST(CliEntry, UsageTextHasItsLinesAndItsOneDash) {
    const std::string& usage = cli::usage_text();
    // Pins the number of lines, so adding or removing a usage line means changing this figure as
    // well. The check below that the text ends in a newline makes the count equal the number of
    // lines.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 102);
    EXPECT_EQ(usage.back(), '\n');
    EXPECT_NE(
        usage.find("  sorvanel-desktop update check    (this build has no update feed to ask)\n"),
        std::string::npos);
    EXPECT_NE(usage.find("support \u2014 it"), std::string::npos);
    // The whole version is spelled out, with no newline at its end; this expectation has to change
    // together with the program's version.
    EXPECT_EQ(cli::version_line(), "sorvanel-desktop 1.1.0-beta.5");
}

TEST(CliEntry, AVerbAnywhereWinsAndOptionsTakeTheirValuesUnchanged) {
    CliHarness harness;
    // -V before the verb is an ordinary word after it: the subcommand.
    EXPECT_EQ(harness.run({"-V", "model", "list"}).err.substr(0, 63),
              "error [invalid_input]: invalid input: unknown model command: -V");
    // Once the subcommand has been read, a trailing `-V` changes nothing: the list is printed as
    // usual.
    EXPECT_EQ(harness.run({"model", "list", "-V"}).out, "no models installed\n");
    // A later --profile wins; a value that looks like an option is a value.
    EXPECT_EQ(harness.run({"model", "list", "--profile", "eco", "--profile", "performance"}).status,
              0);
    // `--profile` takes the next word whatever it looks like, so the complaint is about an unknown
    // profile called `--policy`, not about a missing value.
    const auto run = harness.run({"model", "list", "--profile", "--policy"});
    EXPECT_EQ(run.err,
              "error [invalid_input]: invalid input: unknown profile: --policy (expected eco, "
              "balanced or performance)\n");
    // --open and its value are words like any other.
    EXPECT_EQ(harness.run({"model", "list", "--open", "models"}).status, 0);
    // Before the verb, `--open` becomes the first word after it and so is read as the subcommand,
    // whereas after `list` it is ignored.
    EXPECT_NE(harness.run({"--open", "models", "model", "list"})
                  .err.find("unknown model command: --open\n\n"),
              std::string::npos);
}

TEST(CliEntry, OptionsForOneRunAreNeverStored) {
    CliHarness harness;
    // Starts empty, so the comparison below also fails if the hook is never called.
    std::optional<core::PerformanceProfile> seen;
    harness.adjust = [&](cli::CliContext& context) { seen = context.runtime->profile(); };
    ASSERT_EQ(harness.run({"model", "list", "--profile", "performance", "--policy", "safe"}).status,
              0);
    EXPECT_EQ(seen, core::PerformanceProfile::Performance);
    // Reads the database back after the run has ended. Both options were given values other than
    // Balanced, so a stored override would show.
    const auto storage = storage::open(harness.data() / "sorvanel.db");
    const auto settings = storage::load_settings(*storage);
    EXPECT_EQ(settings.performance_profile, core::PerformanceProfile::Balanced);
    EXPECT_EQ(settings.memory_policy, core::MemoryPolicy::Balanced);
}

// The harness only works out the data folder's path and creates nothing itself, so these folders
// can only come from the run.
TEST(CliEntry, ADataFolderIsCreatedWithItsFolders) {
    CliHarness harness;
    ASSERT_EQ(harness.run({"model", "list"}).status, 0);
    for (const char* folder : {"plugins", "models", "speech", "voice"})
        EXPECT_TRUE(fs::is_directory(harness.data() / folder)) << folder;
}

TEST(CliEntry, AModelsFolderThatCannotBeMadeIsNamedAndStopsNoOtherVerb) {
    CliHarness harness;
    // This first run creates the data folder and database that the following steps write to.
    ASSERT_EQ(harness.run({"model", "list"}).status, 0);
    std::ofstream(harness.data() / "occupied") << "a file where the chosen folder should be";
    // The parent of the chosen folder is an ordinary file, so creating it fails with "Not a
    // directory" whatever permissions the test runs with.
    const fs::path chosen = harness.data() / "occupied" / "models";
    {
        // The inner scope lets go of the database before the next run opens it. Settings are
        // loaded, changed in one field and saved whole, which keeps the others as they were.
        const auto storage = storage::open(harness.data() / "sorvanel.db");
        auto settings = storage::load_settings(*storage);
        settings.models_dir = chosen.string();
        storage::save_settings(*storage, settings);
    }

    const auto list = harness.run({"model", "list"});
    EXPECT_EQ(list.status, 1);
    // The console masks the scratch folder's path.
    EXPECT_NE(list.err.find("the models folder <scratch>/data/occupied/models is unavailable: "
                            "Not a directory (os error 20)"),
              std::string::npos)
        << list.err;
    // The catalog does not depend on the models folder, so the same broken setting leaves it
    // working.
    EXPECT_EQ(harness.run({"model", "catalog"}).status, 0);
}

TEST(CliEntry, AFailedWriteIsReportedAndABrokenPipeIsNot) {
    // As in the program, a closed pipe is an error to report, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // the reader is gone before anything is written
    // The stream takes over the descriptor, so closing the stream closes the pipe's write end; it
    // must not be closed separately.
    std::FILE* out = ::fdopen(fds[1], "w");
    char* err_buffer = nullptr;
    std::size_t err_size = 0;
    std::FILE* err = ::open_memstream(&err_buffer, &err_size);
    // A reader that has gone away counts as success and writes no message. The comparison of
    // `err_buffer` at the end confirms this, as it holds only the second call's error.
    EXPECT_EQ(cli::print_result(std::string("text"), out, err), 0);
    std::fclose(out);

    // On Linux this device opens normally but fails each write with "No space left on device".
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Four characters would normally sit in the stream's buffer, so returning 1 here requires
    // `print_result` to flush before it reports.
    EXPECT_EQ(cli::print_result(std::string("text"), full, err), 1);
    std::fclose(full);
    // The memory stream's buffer and size are only dependable after a flush or close, so it is
    // closed before they are read and freed after.
    std::fclose(err);
    EXPECT_EQ(std::string(err_buffer, err_size),
              "cannot write the output: No space left on device\n");
    std::free(err_buffer);
}

TEST(CliValues, FiguresAndNamesAsTheConsoleWritesThem) {
    EXPECT_EQ(cli::mb_or_unknown(std::nullopt), "unknown");
    // Megabytes are units of 1,048,576 bytes and are rounded down: one byte short of the first
    // gives 0, and three units plus 5 bytes give 3.
    EXPECT_EQ(cli::mb_or_unknown(1'048'575), "0 MB");
    EXPECT_EQ(cli::mb_or_unknown(3 * 1'048'576 + 5), "3 MB");
    EXPECT_EQ(cli::count_or_question(std::nullopt), "?");
    EXPECT_EQ(cli::power_name(core::PowerSource::battery(57)), "Battery { percent: Some(57) }");
    EXPECT_EQ(cli::power_name(core::PowerSource::battery(std::nullopt)),
              "Battery { percent: None }");
    EXPECT_EQ(cli::paging_line({}), "not measured (one reading gives no rate)");
    // The rates are in pages: 300 pages of 4096 bytes are 1,228,800 bytes a second, shown as 1.2
    // MB/s, while 2 pages are 8192 bytes and round to 0.0.
    core::PagingStats paging{2.0, 300.0, 1.5, 4096};
    EXPECT_EQ(cli::paging_line(paging),
              "Light \u2014 1.2 MB/s swapped out, 0.0 MB/s paged out, over 1.5s");
    // A byte that is not valid UTF-8 becomes the replacement character. The literal is split
    // because `b` is a hex digit and would otherwise be read as part of the `\xff` escape.
    EXPECT_EQ(cli::shown("a\xff"
                         "b"),
              "a\uFFFD"
              "b");
}

TEST(CliValues, BenchmarkRecordWritesAnUnmeasurableSpeedAsNull) {
    llama::runtime::BenchmarkResult result;
    result.model_id = "m";
    // JSON has no way to write infinity, so the key stays and its value becomes null.
    result.tokens_per_second = std::numeric_limits<double>::infinity();
    const std::string json = cli::benchmark_json(result);
    EXPECT_NE(json.find("\n  \"tokens_per_second\": null,\n"), std::string::npos);
    // Eighteen characters reach just past the `m`, which fixes `model_id` as the first key and the
    // indent as two spaces.
    EXPECT_EQ(json.substr(0, 18), "{\n  \"model_id\": \"m");
}

TEST(CliModel, VerifyOfAChangedFilePrintsFailedWithStatusZero) {
    CliHarness harness;
    harness.install_tiny();
    // A trusted digest that the file does not match.
    const auto path = models::store::model_path_for_id(harness.models(), "tiny");
    models::ModelDescriptor d =
        models::store::get_installed_model(harness.models(), "tiny").descriptor;
    // Sixty-four hex digits, the length of a SHA-256, so the digest is well formed and only its
    // value is wrong.
    d.sha256 = std::string(64, 'a');
    // The recorded mismatch is given an empty second text, yet the output must show the file's
    // real digest, so the verb has to hash the file again instead of repeating the sidecar.
    models::store::write_sidecar(path, d, models::VerifyOutcome::mismatch(*d.sha256, ""));
    const auto run = harness.run({"model", "verify", "tiny"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "tiny FAILED its integrity check\n  expected " + std::string(64, 'a') +
                           "\n  actual   " + std::string(test_support::kTinyModelSha256) + "\n");
}

TEST(CliModel, DeleteUnloadsTheModelThatThisRunLoaded) {
    CliHarness harness;
    harness.install_tiny();
    harness.server = Server::Fake;
    std::optional<std::uint32_t> pid;
    // The harness calls this hook last, after the fake server is in place, so the load can start
    // it. The verb then runs in the same process with the same runtime and finds the model loaded.
    harness.adjust = [&](cli::CliContext& context) {
        pid = llama::runtime::load(*context.runtime, "tiny", llama::runtime::AcceptRisk::No).pid;
    };
    const auto run = harness.run({"model", "delete", "tiny"});
    EXPECT_EQ(run.out, "tiny deleted\n") << run.err;
    EXPECT_FALSE(fs::exists(models::store::model_path_for_id(harness.models(), "tiny")));
    // Guards the dereference below, and fails the test if the load gave no process id.
    ASSERT_TRUE(pid);
    EXPECT_FALSE(llama::ownership::process_alive(*pid));
}

TEST(CliModel, ARunReleasesTheServerThatDashModelStarted) {
    CliHarness harness;
    harness.install_tiny();
    harness.server = Server::Fake;
    // Sharing ownership keeps the runtime alive past the run, so its destructor cannot be what
    // stops the server.
    std::shared_ptr<llama::runtime::Runtime> runtime;
    harness.adjust = [&](cli::CliContext& context) { runtime = context.runtime; };
    // Has to exist before the run, as it is searched afterwards for the records made in between.
    const core::log::Capture log;
    const auto run = harness.run({"--model", "tiny", "model", "list"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Even with a handle held elsewhere, the run's end stops the server the
    // normal way: the runtime is idle and the process is gone.
    EXPECT_TRUE(std::holds_alternative<llama::runtime::status::Idle>(runtime->read_status()));
    const auto stopped = log.find("the inference backend stopped");
    ASSERT_EQ(stopped.size(), 1u);
    // The process id is read from the record's first field, so this test depends on the order in
    // which that message logs its fields.
    const auto pid = static_cast<std::uint32_t>(std::stoul(stopped[0].fields.at(0).value));
    EXPECT_FALSE(llama::ownership::process_alive(pid));
    EXPECT_EQ(log.count(core::log::Level::Warn, "backend dropped while running; killing it"), 0u);
}

// Sets up a real download against a local hub: the hub serves a padded copy of the tiny model, and
// the harness's hook points the context's agent and catalog at it. Each test then only runs the
// verb, after adding a fault if it wants one.
class CliDownload : public ::testing::Test {
protected:
    void SetUp() override {
        m_hub = std::make_unique<test_support::FakeHub>(m_certs.path());
        std::ifstream in(test_support::tiny_model(), std::ios::binary);
        m_bytes.assign(std::istreambuf_iterator<char>(in), {});
        // Padded past a few progress steps, so the download reports progress.
        m_bytes.resize(m_bytes.size() + 5 * models::download::kProgressStep, '\0');
        // Hashed after the padding, because the digest must match the bytes served; they go
        // through a file since the hash function takes a path.
        m_digest = models::download::sha256_file(m_certs.write("copy.gguf", m_bytes));
        m_hub->serve("/tiny.gguf", m_bytes);
        m_harness.adjust = [this](cli::CliContext& context) {
            auto agent = models::download::http_agent("Sorvanel", "test");
            // The hub has its own certificate authority, which the agent must be told of to accept
            // the connection.
            agent.ca_file = m_hub->ca_file().string();
            context.download_agent = std::make_shared<const models::download::HttpAgent>(agent);
            models::ModelDescriptor d;
            d.id = "tiny";
            d.name = "Tiny";
            d.source = models::ModelSource::Catalog;
            d.file_size_bytes = m_bytes.size();
            d.sha256 = m_digest;
            d.download_url = m_hub->url("/tiny.gguf");
            // Replaces the whole catalog, so `tiny` is the one id that can be downloaded in these
            // tests.
            context.catalog = {d};
        };
    }

    // Declared before the hub, and so destroyed after it: the certificate folder outlasts the
    // server that was given it.
    test_support::ScratchFolder m_certs{"cli-hub"};
    std::unique_ptr<test_support::FakeHub> m_hub;
    std::string m_bytes;
    std::string m_digest;
    CliHarness m_harness;
};

TEST_F(CliDownload, DownloadsVerifiesAndShowsProgressOnStandardError) {
    const auto run = m_harness.run({"model", "download", "tiny"});
    // Only standard output is held in a golden file, as the progress lines on standard error
    // contain a varying rate.
    cli_test::expect_golden("model_download", m_harness.mask(run.out));
    EXPECT_EQ(run.status, 0);
    // A line for each new percentage (every progress step here), then the
    // check; the rate varies.
    EXPECT_NE(run.err.find("\r   19%      2 /    10 MB "), std::string::npos) << run.err;
    // The five padding steps make up about 97% of the file at roughly 19% each, which is why the
    // first line shows 19% and the fifth 97%.
    EXPECT_NE(run.err.find("\r   97%     10 /    10 MB "), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with(" MB/s\n  verifying SHA-256...\n")) << run.err;
    // A second run on the same data folder finds the model installed and stops there, which also
    // shows that the first run put it in place under its id.
    EXPECT_EQ(m_harness.run({"model", "download", "tiny"}).out, "tiny is already installed\n");
}

TEST_F(CliDownload, AFailedDownloadSaysHowToResume) {
    test_support::HubFault cut;
    cut.kind = test_support::HubFault::Kind::DisconnectAt;
    // The connection drops after 100,000 bytes, less than one megabyte, so the message below
    // speaks of 0 MB kept.
    cut.at = 100'000;
    m_hub->fault("/tiny.gguf", cut);
    const auto run = m_harness.run({"model", "download", "tiny"});
    EXPECT_EQ(run.status, 1);
    // The match starts at the full stop that ends the cause of the failure, so the wording of the
    // cause itself is left open.
    EXPECT_NE(run.err.find(". 0 MB already downloaded are kept; run `sorvanel-desktop model "
                           "download tiny` again to continue from there\n"),
              std::string::npos)
        << run.err;
    m_hub->release();
}
