// The plug-in verbs, run in the test process against a scratch data folder
// with packages written by the test; each run's whole output is compared
// with its golden transcript. The runs of one test share the data folder,
// so each transcript shows the state the earlier runs left.

#include "cli/plugin_verbs.hpp"
#include "cli/usage.hpp"
#include "cli_harness.hpp"
#include "package_fixture.hpp"

#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/storage/database.hpp"

#include <cstdio>
#include <regex>

namespace fs = std::filesystem;
using namespace sorvanel;
using namespace sorvanel::desktop;
using cli_test::CliHarness;

namespace {

namespace fixture = plugins::fixture;

// "notes.demo" declaring three permissions and two capabilities.
fs::path write_demo_package(const fs::path& folder) {
    // The manifest leaves out clipboard_read, which the undeclared-grant step counts on. Of the
    // two capabilities, only tidy names an entry of its own.
    fixture::write_file(
        folder / "sorvanel-plugin.json",
        R"({"id":"notes.demo","name":"Notes","version":"1.0.0","host_api":"0.2","kind":"wasm",)"
        R"("entrypoint":"plugin.wasm","permissions":["ai_inference","storage_local",)"
        R"("network_hosts"],"capabilities":[{"id":"summarize","title":"Summarize"},)"
        R"({"id":"tidy","title":"Tidy","entry":"tidy_up"}]})");
    fixture::write_file(folder / "plugin.wasm", fixture::kWasmModule);
    return folder;
}

// A plug-in for a later host API, laid into the plugins folder directly:
// installing refuses it.
void write_incompatible_plugin(const fs::path& plugins) {
    // The range ^0.3 is what sets this plug-in apart from the demo package, which asks for 0.2. A
    // manifest alone is enough here, as no test runs the plug-in.
    fixture::write_file(plugins / "old.tool" / "sorvanel-plugin.json",
                        R"({"id":"old.tool","name":"Old","version":"0.9.1","host_api":"^0.3",)"
                        R"("kind":"skill","capabilities":[{"id":"tidy","title":"Tidy"}]})");
}

// One command line and the transcript it must print. The golden name also labels the step in
// failure messages.
struct Step {
    const char* golden;
    std::vector<std::string> args;
    std::string input = std::string();
};

// Runs the steps in list order on one harness. A step's transcript may depend on what the steps
// before it stored, so moving or dropping a step can break the later ones.
void run_steps(CliHarness& harness, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step.golden);
        cli_test::expect_golden(step.golden,
                                cli_test::transcript(harness.run(step.args, step.input)));
    }
}

}  // namespace

// Takes one plug-in from an empty folder through install, enable, grant and disable to a second
// uninstall that finds nothing left. The order is part of the test.
TEST(CliPlugin, ManagingAPluginPrintsEachTranscript) {
    CliHarness harness;
    const std::string package = write_demo_package(harness.scratch().path() / "notes-src").string();
    run_steps(
        harness,
        {
            {"plugin_list_empty", {"plugin", "list"}},
            {"plugin_info", {"plugin", "info"}},
            {"plugin_install", {"plugin", "install", package}},
            {"plugin_enable", {"plugin", "enable", "notes.demo"}},
            {"plugin_grant", {"plugin", "grant", "notes.demo", " ai_inference,\tstorage_local "}},
            {"plugin_grant_trailing_commas", {"plugin", "grant", "notes.demo", "ai_inference,,"}},
            {"error_plugin_grant_network", {"plugin", "grant", "notes.demo", "network_hosts"}},
            {"error_plugin_grant_value_name", {"plugin", "grant", "notes.demo", "AiInference"}},
            {"error_plugin_grant_undeclared",
             {"plugin", "grant", "notes.demo", "clipboard_read,network_hosts"}},
            {"error_plugin_grant_no_list", {"plugin", "grant", "notes.demo"}},
        });
    // The refused grants above stored nothing.
    write_incompatible_plugin(harness.data() / "plugins");
    // The incompatible plug-in is laid down between the two batches because plugin_list_empty, the
    // first step, needs a folder without plug-ins. The package path with "-gone" added names a
    // folder that was not written, and "Info" differs from the known verb by its capital alone.
    run_steps(harness,
              {
                  {"plugin_list", {"plugin", "list"}},
                  {"error_plugin_enable_incompatible", {"plugin", "enable", "old.tool"}},
                  {"plugin_disable", {"plugin", "disable", "notes.demo"}},
                  {"plugin_grant_only_commas", {"plugin", "grant", "notes.demo", ",,"}},
                  {"plugin_revoke", {"plugin", "revoke", "old.tool"}},
                  {"error_plugin_unknown_command", {"plugin", "Info"}},
                  {"error_plugin_install_missing", {"plugin", "install", package + "-gone"}},
                  {"error_plugin_enable_no_id", {"plugin", "enable", ""}},
                  {"plugin_uninstall", {"plugin", "uninstall", "notes.demo"}},
                  {"error_plugin_uninstall_again", {"plugin", "uninstall", "notes.demo"}},
              });
}

// An empty subcommand counts as none. All five forms succeed with status 0 and print the usage on
// standard output, not on standard error.
TEST(CliPlugin, HelpWordsAndNoSubcommandPrintTheUsage) {
    CliHarness harness;
    // The list's element type is deduced from its first entry, since a bare inner brace list gives
    // the deduction nothing. Without the vector spelled out there, the loop would not compile.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"plugin"},
                                                 {"plugin", "help"},
                                                 {"plugin", "--help"},
                                                 {"plugin", "-h"},
                                                 {"plugin", ""}}) {
        const auto run = harness.run(args);
        EXPECT_EQ(run.status, 0) << args.back();
        EXPECT_EQ(run.out, cli::usage_text() + "\n") << args.back();
    }
}

// Goes through the refusals in stages: no capability given, an unknown plug-in, a disabled one,
// then an enabled one without the capability asked for.
TEST(CliPlugin, ARunsRefusalsBeforeThePluginRunsPrintTheirTranscripts) {
    CliHarness harness;
    const std::string package = write_demo_package(harness.scratch().path() / "notes-src").string();
    // Installed but not yet enabled, which is the state error_plugin_run_disabled needs further
    // down.
    ASSERT_EQ(harness.run({"plugin", "install", package}).status, 0);
    // In "caf\xe9" the last byte opens a three-byte UTF-8 sequence that the input ends without
    // finishing, so the text is not valid UTF-8.
    run_steps(
        harness,
        {
            {"error_plugin_run_no_capability", {"plugin", "run", "notes.demo"}},
            // Standard input is read to its end before the lookup.
            {"error_plugin_run_unknown", {"plugin", "run", "ghost", "summarize"}, "hello\n"},
            {"error_plugin_run_stdin_not_utf8", {"plugin", "run", "ghost", "summarize"}, "caf\xe9"},
        });
    run_steps(harness,
              {
                  {"error_plugin_run_disabled", {"plugin", "run", "notes.demo", "summarize", "x"}},
              });
    // With the plug-in enabled, the next refusal has to come from the capability. "Summarize" is
    // the title, while the id is "summarize", so the step also shows that ids are matched with
    // their case.
    ASSERT_EQ(harness.run({"plugin", "enable", "notes.demo"}).status, 0);
    run_steps(harness, {
                           {"error_plugin_run_unknown_capability",
                            {"plugin", "run", "notes.demo", "Summarize", "x"}},
                       });
}

// A plug-in's output and its reported code and message are printed with
// their terminal controls made visible; line feeds and tabs stay.
TEST(CliPlugin, ARunPrintsWhatThePluginSaidWithItsControlsVisible) {
    CliHarness harness;
    const fs::path folder = harness.scratch().path() / "loud-src";
    fixture::write_file(
        folder / "sorvanel-plugin.json",
        R"({"id":"loud.demo","name":"Loud","version":"1.0.0","host_api":"0.2","kind":"wasm",)"
        R"("entrypoint":"plugin.wasm","capabilities":[{"id":"shout","title":"Shout"},)"
        R"({"id":"complain","title":"Complain"}]})");
    // copy_file makes no folders, so it relies on the manifest having been written to loud-src
    // first.
    fs::copy_file(fs::path(SORVANEL_TEST_PLUGINS_DIR) / "console_replies.wasm",
                  folder / "plugin.wasm");
    ASSERT_EQ(harness.run({"plugin", "install", folder.string()}).status, 0);
    ASSERT_EQ(harness.run({"plugin", "enable", "loud.demo"}).status, 0);
    // The run's milliseconds depend on the machine.
    cli_test::expect_golden(
        "plugin_run_output_controls",
        std::regex_replace(
            cli_test::transcript(harness.run({"plugin", "run", "loud.demo", "shout", "x"})),
            std::regex("duration_ms=[0-9]+"), "duration_ms=<ms>"));
    // This run is compared without masking, so its transcript must hold nothing that changes
    // between runs.
    run_steps(harness, {{"error_plugin_run_reported_controls",
                         {"plugin", "run", "loud.demo", "complain", "x"}}});
}

// `< /dev/zero` never ends: the run reads one byte past the input limit and
// fails with the size error instead of filling the memory.
TEST(CliPlugin, AnEndlessStandardInputEndsTheRunWithTheSizeError) {
    // The harness lends only its data folder here. It takes input as a finished string, which an
    // endless stream cannot be, so cli_main is called directly with real streams.
    CliHarness harness;
    std::FILE* zero = std::fopen("/dev/zero", "r");
    ASSERT_NE(zero, nullptr);
    char* out_buffer = nullptr;
    std::size_t out_size = 0;
    char* err_buffer = nullptr;
    std::size_t err_size = 0;
    // A memory stream sets its buffer pointer and size when it is flushed or closed. Both are
    // therefore read only after the fclose calls below, and the buffers are then released with
    // free.
    std::FILE* out = ::open_memstream(&out_buffer, &out_size);
    std::FILE* err = ::open_memstream(&err_buffer, &err_size);
    const std::vector<std::string> args{
        "--data-dir", harness.data().string(), "plugin", "run", "ghost", "summarize"};
    const int status = cli::cli_main(args, cli::Console{zero, out, err});
    std::fclose(zero);
    std::fclose(out);
    std::fclose(err);
    const std::string printed(err_buffer, err_size);
    std::free(out_buffer);
    std::free(err_buffer);
    EXPECT_EQ(status, 1);
    // Zero bytes are valid UTF-8, so the size limit of 1024 * 1024 bytes is what ends the read. No
    // plug-in "ghost" is installed, yet the size error is the one reported, as the input is read
    // first.
    EXPECT_EQ(printed,
              "error [invalid_input]: invalid input: input must be at most 1048576 bytes\n");
}

TEST(CliPlugin, StandardInputUpToTheLimitIsTheRunsText) {
    struct Case {
        std::string input;
        const char* error;  // null: the text comes back whole
    };
    // With a limit of 4, "abcd" just fits and "abcdefgh" is too long. The byte 0xff cannot occur
    // in UTF-8, so that input fails although it is short enough.
    const Case cases[] = {
        {"", nullptr},
        {"abcd", nullptr},
        {"abcdefgh", "invalid input: input must be at most 4 bytes"},
        {"\xff", "io error: cannot read stdin: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        // fmemopen wants a writable buffer and reads from it in place, so the copy has to live
        // until the stream is closed.
        std::string copy = c.input;
        // fmemopen may refuse a size of zero, so the empty case reads /dev/null instead.
        std::FILE* in =
            copy.empty() ? std::fopen("/dev/null", "r") : ::fmemopen(copy.data(), copy.size(), "r");
        try {
            const std::string text = cli::read_stdin_text(in, 4);
            // Catches a case that should have failed but returned text; the handler below checks
            // the opposite mix-up.
            EXPECT_EQ(c.error, nullptr) << c.input;
            EXPECT_EQ(text, c.input);
        } catch (const core::CoreError& error) {
            // Has to end the test on null, because the next line compares c.error as a string.
            ASSERT_NE(c.error, nullptr) << c.input << ": " << error.display();
            EXPECT_EQ(error.display(), c.error);
            // Nothing past the byte that broke the limit was read.
            if (c.input.size() > 5) {
                // Four allowed bytes and the one that proves there are more make 5, out of the 8
                // in "abcdefgh". The size check above skips inputs too short to get that far.
                EXPECT_EQ(std::ftell(in), 5);
            }
        }
        std::fclose(in);
    }
}

TEST(CliPlugin, TheConsolesUninstallKeepsThePluginsStoredData) {
    CliHarness harness;
    const std::string package = write_demo_package(harness.scratch().path() / "notes-src").string();
    ASSERT_EQ(harness.run({"plugin", "install", package}).status, 0);
    {
        // The block closes the database and gives up its lock before the uninstall run opens the
        // same file.
        const auto storage = storage::open(harness.data() / "sorvanel.db");
        auto db = storage::lock(*storage);
        db->execute_batch(
            "INSERT INTO plugin_storage (plugin_id, key, value, updated_at) "
            "VALUES ('notes.demo', 'k', 'v', 0)");
    }
    ASSERT_EQ(harness.run({"plugin", "uninstall", "notes.demo"}).status, 0);
    const auto storage = storage::open(harness.data() / "sorvanel.db");
    auto db = storage::lock(*storage);
    // Declared last and so destroyed first, which finalizes the statement while its connection is
    // still open.
    storage::Statement count(db.connection(), "SELECT count(*) FROM plugin_storage");
    ASSERT_TRUE(count.step());
    // A count gives a row even for an empty table, so the number, not the successful step, proves
    // that the planted row is still there.
    EXPECT_EQ(count.integer(0), 1);
}

TEST(CliPlugin, ListLinesAndHostCallLinesReadAsPrinted) {
    plugins::InstalledPlugin plugin;
    plugin.manifest.id = "notes.demo";
    plugin.manifest.version = "1.0.0";
    plugin.manifest.host_api = "^0.3";
    plugin.manifest.capabilities = {{"summarize", "S", std::nullopt, std::nullopt},
                                    {"tidy", "T", std::nullopt, std::nullopt}};
    // The grants are out of order and hold a duplicate on purpose: the line prints them as stored,
    // neither sorted nor merged.
    plugin.granted.granted = {plugins::Permission::StorageLocal, plugins::Permission::AiInference,
                              plugins::Permission::StorageLocal};
    EXPECT_EQ(cli::plugin_list_line(plugin),
              "notes.demo 1.0.0 [disabled, incompatible] host_api=^0.3 "
              "granted=[StorageLocal AiInference StorageLocal] capabilities=[summarize tidy]");

    using plugin_host::HostCallOutcome;
    // One record for each shape of line: a bare outcome, a denial with its permission, a failure
    // with its code, and a code that needs escaping.
    const std::vector<plugin_host::HostCallRecord> calls{
        {"sorvanel_infer", HostCallOutcome::Allowed, std::nullopt, ""},
        {"sorvanel_clipboard_read", HostCallOutcome::Denied, plugins::Permission::ClipboardRead,
         ""},
        {"sorvanel_storage_set", HostCallOutcome::Failed, std::nullopt, "storage"},
        {"sorvanel_log", HostCallOutcome::Throttled, std::nullopt, ""},
        {"sorvanel_infer", HostCallOutcome::Failed, std::nullopt, "a\"b\\c\x1b"},
    };
    EXPECT_EQ(cli::host_call_lines(calls),
              (std::vector<std::string>{
                  "sorvanel_infer -> Allowed",
                  "sorvanel_clipboard_read -> Denied { permission: \"ClipboardRead\" }",
                  "sorvanel_storage_set -> Failed { code: \"storage\" }",
                  "sorvanel_log -> Throttled",
                  "sorvanel_infer -> Failed { code: \"a\\\"b\\\\c\\u{1b}\" }",
              }));
}
