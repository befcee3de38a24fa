/*
 * Calls the plugin commands by name with JSON arguments and compares the JSON of each success or
 * refusal with the exact expected value. Packages are written to a scratch folder, installed from
 * there, and then enabled, granted, run or uninstalled by id, all on one app state that the
 * fixture prepares. What the answers alone can't show is read beside them: the text of
 * registry.json, and the plugin_storage rows through direct SQL. The capability runs here end in
 * refusals, so the JSON of a finished run is checked on a record built by hand.
 */
#include "commands/plugin_commands.hpp"

#include "command_harness.hpp"
#include "package_fixture.hpp"
#include "services/plugin_records.hpp"

#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/plugins/module.hpp"
#include "sorvanel/storage/database.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sorvanel::desktop {
namespace {

namespace fs = std::filesystem;
namespace fixture = plugins::fixture;
using core::json::Json;
using testing::CommandHarness;

// Gives the keys in the order the object holds them, so comparing with a list checks order as well
// as presence. The expected lists are not alphabetical, so this relies on Json keeping insertion
// order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// GoogleTest builds a new fixture for each test, so no installed plugin, grant or stored row
// passes from one test to the next.
class PluginCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before the registry is opened, because the next statement hands it over. The
        // tests for compatibility and runtime info expect this same 0.2.0 in their answers.
        harness.app_state().host_api_version = "0.2.0";
        harness.app_state().plugins = plugins::registry::open_registry(
            harness.app_state().layout.plugins, harness.app_state().host_api_version);
    }

    // A wasm package in the scratch folder declaring `permissions`.
    fs::path package(const std::string& id, const std::string& permissions = "[]") {
        fs::path folder = harness.scratch() / ("source-" + id);
        // The permissions text is pasted into the manifest as raw JSON, so callers pass a whole
        // array such as ["ai_inference"]; a bare name would break the manifest.
        fixture::write_file(
            folder / "sorvanel-plugin.json",
            fixture::manifest_text(id, "wasm",
                                   R"("entrypoint":"plugin.wasm","permissions":)" + permissions));
        fixture::write_file(folder / "plugin.wasm", fixture::kWasmModule);
        return folder;
    }

    // Installs with nothing enabled or granted and returns the command's answer, the full record
    // of the new plugin.
    Json install(const std::string& id, const std::string& permissions = "[]") {
        return harness.ok("install_plugin", {{"sourcePath", package(id, permissions).string()}});
    }

    // The raw text and not parsed JSON, so a comparison also notices a rewrite that changes only
    // order or spacing.
    std::string registry_text() {
        return fixture::read_text(harness.app_state().layout.plugins / "registry.json");
    }

    // Writes the row directly, so a test can have stored data without running a plugin or building
    // host services. The value and time are fixed because the tests look only at whose rows
    // remain.
    void store_row(const std::string& plugin, const std::string& key) {
        auto db = storage::lock(harness.store());
        storage::Statement insert(db.connection(),
                                  "INSERT INTO plugin_storage (plugin_id, key, value, updated_at) "
                                  "VALUES (?1, ?2, 'v', 0)");
        insert.bind_text(1, plugin).bind_text(2, key);
        insert.execute();
    }

    // One entry per row, not per plugin: two rows of demo would give demo twice. The sort makes
    // the result independent of the order of insertion.
    std::vector<std::string> stored_plugins() {
        auto db = storage::lock(harness.store());
        storage::Statement select(db.connection(),
                                  "SELECT plugin_id FROM plugin_storage ORDER BY plugin_id");
        std::vector<std::string> ids;
        while (select.step()) ids.push_back(select.text(0));
        return ids;
    }

    // Built before SetUp runs, which is why SetUp can already change its app state.
    CommandHarness harness{commands::register_plugin_commands};
};

TEST_F(PluginCommands, AnInstalledPluginIsWrittenWithEveryKeyInOrderAndNullsKept) {
    EXPECT_EQ(harness.ok("list_plugins"), Json::array());
    const Json plugin = install("notes.demo", R"(["ai_inference"])");

    // The key order is part of the answer's format, so a reordered or left-out key fails here even
    // if every value is right.
    EXPECT_EQ(keys_of(plugin),
              (std::vector<std::string>{"manifest", "enabled", "granted", "installed_at", "path",
                                        "compatible", "entry_sha256"}));
    EXPECT_EQ(
        keys_of(plugin["manifest"]),
        (std::vector<std::string>{"id", "name", "version", "host_api", "kind", "description",
                                  "author", "license", "homepage", "entrypoint", "permissions",
                                  "capabilities", "model_requirement", "sha256"}));
    // The key list above has already shown that these keys are there, so equality with null means
    // a written null and not a missing key.
    EXPECT_EQ(plugin["manifest"]["description"], nullptr);
    EXPECT_EQ(plugin["manifest"]["sha256"], nullptr);
    EXPECT_EQ(plugin["manifest"]["permissions"], Json::array({"ai_inference"}));
    EXPECT_EQ(plugin["manifest"]["capabilities"],
              Json::parse(R"([{"id":"run","title":"","description":null,"entry":null}])"));
    EXPECT_EQ(plugin["manifest"]["model_requirement"],
              Json::parse(R"({"min_context_length":null,"min_memory_bytes":null,)"
                          R"("preferred_model_ids":[]})"));
    // The grant sits under "granted", and its own first key is "granted" too.
    EXPECT_EQ(plugin["granted"].dump(), R"({"granted":[],"allowed_hosts":[],"allowed_paths":[]})");
    // Installing neither enables nor grants. The manifest declares ai_inference, yet the grant
    // above is empty until set_plugin_grant fills it.
    EXPECT_EQ(plugin["enabled"], false);
    EXPECT_EQ(plugin["compatible"], true);
    EXPECT_GT(plugin["installed_at"].get<std::int64_t>(), 0);
    // The installed copy in the plugins folder, not the source folder the package came from.
    EXPECT_EQ(plugin["path"], (harness.app_state().layout.plugins / "notes.demo").string());
    // The expected hash comes from the same bytes that package() wrote as plugin.wasm, so it
    // covers the entry file alone and not the manifest.
    EXPECT_EQ(plugin["entry_sha256"], plugins::sha256_hex(fixture::kWasmModule));

    // Listing gives the same record again, installed_at included, so the time is kept from the
    // install and not taken anew.
    EXPECT_EQ(harness.ok("list_plugins"), Json::array({plugin}));
}

// Both setters answer with the whole record. The steps build on each other: the plugin is enabled
// first, so that the grant answers can show whether a grant disturbs that flag.
TEST_F(PluginCommands, EnablingAndGrantingAnswerTheRecordAfterTheChange) {
    install("b.second");
    install("a.first", R"(["ai_inference","storage_local","network_hosts"])");
    const Json listed = harness.ok("list_plugins");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["manifest"]["id"], "a.first");  // by id, not by install order

    EXPECT_EQ(harness.ok("set_plugin_enabled", {{"id", "a.first"}, {"enabled", true}})["enabled"],
              true);
    // The request leaves allowed_paths out, and the answer has it as an empty list. ai_inference
    // is sent twice, and after network_hosts, to show that neither repeats nor order are touched.
    const Json granted = harness.ok(
        "set_plugin_grant", {{"request",
                              {{"id", "a.first"},
                               {"grant",
                                {{"granted", {"network_hosts", "ai_inference", "ai_inference"}},
                                 {"allowed_hosts", {"example.org", "example.org"}}}}}}});
    // Stored as sent: repeats stay, nothing is normalised.
    EXPECT_EQ(granted["granted"].dump(),
              R"({"granted":["network_hosts","ai_inference","ai_inference"],)"
              R"("allowed_hosts":["example.org","example.org"],"allowed_paths":[]})");
    // A new grant leaves the enabled flag from the earlier call alone.
    EXPECT_EQ(granted["enabled"], true);

    // The array form of both records; an empty list revokes everything.
    const Json revoked = harness.ok(
        "set_plugin_grant", {{"request", Json::array({"a.first", Json::array({Json::array()})})}});
    // In the array form the fields go by position: the request is [id, grant], and [[]] is a grant
    // whose first field, granted, is an empty list. The host and path lists after it may be left
    // out.
    EXPECT_EQ(revoked["granted"]["granted"], Json::array());
    EXPECT_EQ(harness.ok("set_plugin_enabled", {{"id", "a.first"}, {"enabled", false}})["enabled"],
              false);
}

TEST_F(PluginCommands, RefusedGrantsAndUnknownIdsLeaveTheRegistryAsItWas) {
    install("demo", R"(["storage_local","network_hosts","fs_read_scoped"])");
    // storage_local needs no host or path, so this grant is accepted. It gives the registry real
    // content that a wrongly applied refusal below would change.
    harness.ok("set_plugin_grant",
               {{"request", {{"id", "demo"}, {"grant", {{"granted", {"storage_local"}}}}}}});
    // Taken after the valid grant and compared once at the end, so it covers the rule refusals,
    // the unknown ids and the malformed requests together.
    const std::string before = registry_text();

    struct Case {
        Json grant;
        const char* code;
        const char* message;
    };
    // The last two cases each bring the list that belongs to the other permission: a path does not
    // satisfy network_hosts, and a host does not satisfy fs_read_scoped. Every permission they
    // name is declared by demo, so only the list can be the reason.
    const Case cases[] = {
        // The undeclared permission is reported before the host check.
        {{{"granted", {"network_hosts", "clipboard_read"}}},
         "permission_denied",
         "permission denied: plugin demo did not declare ClipboardRead"},
        {{{"granted", {"network_hosts"}}, {"allowed_paths", {"/tmp"}}},
         "invalid_input",
         "invalid input: network_hosts granted without any allowed host"},
        {{{"granted", {"fs_read_scoped"}}, {"allowed_hosts", {"example.org"}}},
         "invalid_input",
         "invalid input: scoped filesystem access granted without any allowed path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            harness.error("set_plugin_grant", {{"request", {{"id", "demo"}, {"grant", c.grant}}}}),
            (Json{{"code", c.code}, {"message", c.message}}))
            << c.grant.dump();
    }
    // Both setters are expected to give this same record for an id that is not installed.
    const Json not_found{{"code", "not_found"}, {"message", "not found: plugin ghost"}};
    EXPECT_EQ(
        harness.error("set_plugin_grant",
                      {{"request", {{"id", "ghost"}, {"grant", {{"granted", Json::array()}}}}}}),
        not_found);
    EXPECT_EQ(harness.error("set_plugin_enabled", {{"id", "ghost"}, {"enabled", true}}), not_found);

    // Malformed requests are argument refusals: a plain text, not a record.
    const Json malformed[] = {
        Json{{"request", {{"id", "demo"}}}},
        Json{{"request", {{"id", "demo"}, {"grant", {{"granted", {"teleport"}}}}}}},
        Json{{"request", {{"id", "demo"}, {"grant", Json::array()}}}},
        Json{{"request", {{"id", "demo"}, {"grant", {{"allowed_hosts", Json::array()}}}}}},
        Json{{"id", "demo"}, {"enabled", "yes"}},
    };
    // In order: no grant, a permission name that does not exist, an empty positional grant, a
    // grant without its granted list, and a string where a boolean belongs. An unknown name such
    // as teleport fails while the arguments are read, whereas clipboard_read above is a known name
    // and gets as far as permission_denied.
    for (const auto& args : malformed) {
        const std::string command =
            args.contains("request") ? "set_plugin_grant" : "set_plugin_enabled";
        const auto answer = harness.call(command, args);
        EXPECT_FALSE(answer.ok);
        // An assertion that stops the test, because get<std::string>() on any other JSON type
        // would throw.
        ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // rest of the text, which names the argument, is left open.
        EXPECT_EQ(answer.value.get<std::string>().rfind("invalid args `", 0), 0u)
            << answer.value.dump();
    }
    EXPECT_EQ(registry_text(), before);
}

// Compatibility matters when a plugin is switched on, not when it is switched off, so one that no
// longer fits the host can still be disabled.
TEST_F(PluginCommands, OnlyAnIncompatiblePluginsEnablingIsRefused) {
    // Installing refuses such a package, so it is laid into the folder.
    const fs::path folder = harness.app_state().layout.plugins / "old.tool";
    // Below 1.0 a caret fixes the minor number: ^0.3 accepts 0.3.x, which leaves out the host's
    // 0.2.0.
    fixture::write_file(folder / "sorvanel-plugin.json",
                        R"({"id":"old.tool","name":"Old","version":"1.0.0","host_api":"^0.3",)"
                        R"("kind":"skill","capabilities":[{"id":"tidy","title":"Tidy"}]})");
    // The registry was opened in SetUp, before this folder existed, and no install was called.
    // Listing therefore has to find the package on disk and judge its version there.
    EXPECT_EQ(harness.ok("list_plugins")[0]["compatible"], false);
    EXPECT_EQ(harness.error("set_plugin_enabled", {{"id", "old.tool"}, {"enabled", true}}),
              (Json{{"code", "plugin"},
                    {"message",
                     "plugin error: plugin old.tool is not compatible with host API "
                     "0.2.0"}}));
    EXPECT_EQ(harness.ok("set_plugin_enabled", {{"id", "old.tool"}, {"enabled", false}})["enabled"],
              false);
}

TEST_F(PluginCommands, InstallTakesThePathAsTypedButRefusesABlankOne) {
    // The last character is the ideographic space U+3000, so blank covers Unicode spaces and not
    // only ASCII ones.
    EXPECT_EQ(harness.error("install_plugin", {{"sourcePath", " \t\u3000"}}),
              (Json{{"code", "invalid_input"},
                    {"message", "invalid input: package path must not be empty"}}));
    // Blanks around a real folder's path are part of the path, which then
    // names no folder.
    EXPECT_EQ(
        harness.error("install_plugin", {{"sourcePath", " " + package("demo").string() + " "}}),
        (Json{{"code", "plugin"},
              {"message", "plugin error: plugin package must be a directory"}}));
    // A number in place of the path is refused while the arguments are read, so the answer has no
    // code and message record.
    EXPECT_FALSE(harness.call("install_plugin", {{"sourcePath", 5}}).value.is_object());
}

TEST_F(PluginCommands, UninstallRemovesThePluginAndOnlyItsStoredData) {
    install("demo");
    install("other");
    // demo gets two rows, to show that all its keys go. other uses the key "a" as well, so a
    // delete that matched on the key instead of the plugin would be noticed.
    store_row("demo", "a");
    store_row("demo", "b");
    store_row("other", "a");

    // Success has nothing to report and answers null.
    EXPECT_EQ(harness.ok("uninstall_plugin", {{"id", "demo"}}), nullptr);
    EXPECT_FALSE(fs::exists(harness.app_state().layout.plugins / "demo"));
    EXPECT_EQ(stored_plugins(), (std::vector<std::string>{"other"}));
    ASSERT_EQ(harness.ok("list_plugins").size(), 1u);

    // A failed uninstall deletes nothing.
    EXPECT_EQ(harness.error("uninstall_plugin", {{"id", "other/../x"}})["code"], "plugin");
    // demo is already gone, so a repeated uninstall is an error and not a silent success.
    EXPECT_EQ(harness.error("uninstall_plugin", {{"id", "demo"}}),
              (Json{{"code", "not_found"}, {"message", "not found: plugin demo"}}));
    EXPECT_EQ(stored_plugins(), (std::vector<std::string>{"other"}));
}

TEST_F(PluginCommands, RuntimeInfoIsComputedFromTheLimitsAndLogsStartEmpty) {
    // Compared as text, so the order of the functions counts too. sorvanel_log needs no permission
    // and says so with a null instead of leaving the key out.
    EXPECT_EQ(harness.ok("plugin_runtime_info").dump(),
              R"({"host_api_version":"0.2.0","host_functions":[)"
              R"({"name":"sorvanel_log","permission":null},)"
              R"({"name":"sorvanel_infer","permission":"ai_inference"},)"
              R"({"name":"sorvanel_storage_get","permission":"storage_local"},)"
              R"({"name":"sorvanel_storage_set","permission":"storage_local"},)"
              R"({"name":"sorvanel_clipboard_read","permission":"clipboard_read"},)"
              R"({"name":"sorvanel_clipboard_write","permission":"clipboard_write"}],)"
              R"("memory_limit_bytes":16777216,"timeout_ms":15000,"max_host_calls":64,)"
              R"("max_input_bytes":1048576,"max_output_bytes":1048576,"inference_is_mock":false})");
    // A reference into the live state: changing the limits here must show in the next answer,
    // which proves that the numbers are not fixed at start.
    auto& limits = harness.app_state().plugin_runner.limits;
    limits.memory_pages = 2;
    // 1500 ms and 999 µs is 1500.999 ms. The answer is 1500, so the fraction is cut off and not
    // rounded up.
    limits.timeout = std::chrono::milliseconds(1500) + std::chrono::microseconds(999);
    const Json info = harness.ok("plugin_runtime_info");
    // A WebAssembly page is 65536 bytes, so 2 pages give 131072. By the same rule the 16777216
    // above is 256 pages.
    EXPECT_EQ(info["memory_limit_bytes"], 131072);
    EXPECT_EQ(info["timeout_ms"], 1500);
    // No host services in this state: no lines, not an error.
    EXPECT_EQ(harness.ok("plugin_logs"), Json::array());
}

TEST_F(PluginCommands, LogsAreTheHostServicesLinesOldestFirst) {
    auto& state = harness.app_state();
    // The null is the window's clipboard, which logging does not need. Storage and runtime are the
    // ones the harness already uses.
    state.plugin_services = host::new_host_services(nullptr, state.storage, state.runtime);
    state.plugin_services->log("demo", plugin_host::PluginLogLevel::Warn, "slow");
    state.plugin_services->log("demo", plugin_host::PluginLogLevel::Info, "done");
    // Two plain strings in braces make a JSON array and not a key with its value, so this is a
    // list of two lines.
    EXPECT_EQ(harness.ok("plugin_logs"), (Json{"[warn] demo: slow", "[info] demo: done"}));
}

TEST_F(PluginCommands, ARunReadsStringArgumentsAndLooksThePluginUpFirst) {
    install("demo");
    const Json refused[] = {
        Json{{"pluginId", "demo"}, {"capabilityId", "run"}, {"input", 5}},
        Json{{"pluginId", "demo"}, {"capabilityId", "run"}, {"input", {{"a", 1}}}},
        Json{{"pluginId", "demo"}, {"capabilityId", "run"}},
        Json{{"pluginId", "demo"}, {"capabilityId", nullptr}, {"input", ""}},
    };
    // demo is installed but still disabled, yet these calls get a plain text and not the disabled
    // record. The arguments are thus read before the plugin's state is looked at.
    for (const auto& args : refused) {
        const auto answer = harness.call("run_plugin_capability", args);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.value.is_string()) << args.dump() << " -> " << answer.value.dump();
    }
    // The empty input is a valid string, so this call gets past the arguments and fails on the
    // plugin.
    EXPECT_EQ(harness.error("run_plugin_capability",
                            {{"pluginId", "ghost"}, {"capabilityId", "run"}, {"input", ""}}),
              (Json{{"code", "not_found"}, {"message", "not found: plugin ghost"}}));
}

// Needs no fixture: the function turns a plain record into JSON without touching any app state.
TEST(PluginRecords, ARunIsWrittenWithOnlyTheKeysEachOutcomeCarries) {
    using plugin_host::HostCallOutcome;
    plugin_host::CapabilityRun run;
    run.output = "Grüße <b>";
    run.duration_ms = 12;
    // Umlauts and angle brackets come out as they are, not escaped. An empty list of host calls is
    // still written.
    EXPECT_EQ(plugin_records::run_to_json(run).dump(),
              R"({"output":"Grüße <b>","used_mock_ai":false,"host_calls":[],"duration_ms":12})");
    run.used_mock_ai = true;
    // The fields are function, outcome, permission and code. An absent permission or an empty code
    // drops its key, so only the denied call has a permission and only the failed one a code.
    run.host_calls = {
        {"sorvanel_infer", HostCallOutcome::Allowed, std::nullopt, ""},
        {"sorvanel_clipboard_read", HostCallOutcome::Denied, plugins::Permission::ClipboardRead,
         ""},
        {"sorvanel_storage_set", HostCallOutcome::Failed, std::nullopt, "storage"},
        {"sorvanel_log", HostCallOutcome::Throttled, std::nullopt, ""},
    };
    // The permission is spelled ClipboardRead here, as in the denial message for grants, and not
    // clipboard_read as in manifests.
    EXPECT_EQ(
        plugin_records::run_to_json(run)["host_calls"].dump(),
        R"([{"function":"sorvanel_infer","outcome":"allowed"},)"
        R"({"function":"sorvanel_clipboard_read","outcome":"denied","permission":"ClipboardRead"},)"
        R"({"function":"sorvanel_storage_set","outcome":"failed","code":"storage"},)"
        R"({"function":"sorvanel_log","outcome":"throttled"}])");
}

TEST_F(PluginCommands, ARunIsRefusedBeforeTheModuleRunsWhenItMayNot) {
    install("demo");
    // As long as the max_input_bytes of the runtime info, 1048576; one more character makes it too
    // long.
    const std::string at_limit(1'048'576, 'x');
    const auto run = [&](const std::string& capability, const std::string& input) {
        return harness.error(
            "run_plugin_capability",
            {{"pluginId", "demo"}, {"capabilityId", capability}, {"input", input}});
    };
    EXPECT_EQ(run("run", ""),
              (Json{{"code", "plugin"}, {"message", "plugin error: plugin demo is disabled"}}));
    // Needed before the next two calls, which would otherwise be open to the disabled refusal.
    harness.ok("set_plugin_enabled", {{"id", "demo"}, {"enabled", true}});
    // Capability ids are case-sensitive: the manifest declares run, and Run is not found.
    EXPECT_EQ(run("Run", ""),
              (Json{{"code", "not_found"},
                    {"message", "not found: plugin demo does not declare capability Run"}}));
    // 1048577 bytes, one over. The plugin is enabled and the capability exists, so the length is
    // the only reason left to refuse.
    EXPECT_EQ(run("run", at_limit + "x"),
              (Json{{"code", "invalid_input"},
                    {"message", "invalid input: input must be at most 1048576 bytes"}}));
}

}  // namespace
}  // namespace sorvanel::desktop
