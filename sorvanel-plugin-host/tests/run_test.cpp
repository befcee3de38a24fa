#include "run.hpp"

#include "host_fixture.hpp"

#include "sorvanel/plugins/module.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace sorvanel::plugin_host;
using namespace sorvanel::plugin_host::testing;
using sorvanel::core::CoreError;
using sorvanel::plugins::InstalledPlugin;
using sorvanel::plugins::Permission;

const std::string kModule("\0asm\x01\0\0\0", 8);

// What stands in for the engine: it runs a script of host calls against the
// session, then answers its output or fails as a trapped call would.
struct FakeEngine {
    using Call = std::function<std::optional<std::string>(const std::string& function,
                                                          const std::string& request)>;
    // An empty script makes no host calls.
    std::function<void(const Call&)> script;
    std::optional<CoreError> failure;
    std::string output = R"({"output":"done"})";
    // Counts how often the engine was reached; a test that expects an early refusal checks that it
    // is still 0.
    int builds = 0;
    std::string export_name;
    std::string input;

    // The returned function keeps a pointer to this engine, so the engine must outlive the run. It
    // plays the script before it throws or answers: a failed run therefore already has its host
    // calls recorded in the session, as the tests of error messages need.
    detail::InstantiateAndCall executor() {
        return [this](const SessionLimits&, std::string_view module, const std::string& name,
                      const std::string& in, const std::shared_ptr<SharedSession>& session) {
            EXPECT_EQ(module, kModule);
            ++builds;
            export_name = name;
            input = in;
            // Host calls reach the session as a worker's do.
            const Call call = [&](const std::string& function, const std::string& request) {
                // Hands back only the error, with nullopt for a call that succeeded. A script may
                // ignore it and go on, which lets one run collect several failures.
                return answer_host_call(*session, host_function_index(function), request).error;
            };
            if (script) script(call);
            if (failure) throw *failure;
            return output;
        };
    }
};

class CapabilityRunTest : public ::testing::Test {
public:
    // Leaves the plug-in in a state that runs: enabled, compatible, with its module on disk and
    // the matching hash. Tests start from here, so whatever they change is the sole cause of a
    // refusal.
    CapabilityRunTest() {
        folder.write("plugin.wasm", kModule);
        plugin.manifest.id = "demo";
        plugin.manifest.entrypoint = "plugin.wasm";
        // The last field names the export to call. "summarize" has none and is called by its id,
        // while "shout" is called as do_shout.
        plugin.manifest.capabilities = {{"summarize", "Summarize", std::nullopt, std::nullopt},
                                        {"shout", "Shout", std::nullopt, "do_shout"}};
        plugin.enabled = true;
        plugin.compatible = true;
        plugin.path = folder.path();
        plugin.entry_sha256 = sorvanel::plugins::sha256_hex(kModule);
        runner.services = services;
        call.capability_id = "summarize";
        call.input = "text";
    }

    CapabilityRun run() {
        return detail::run_capability_with(runner, plugin, call, engine.executor());
    }
    // The error's display text.
    std::string failure() {
        // Runs the capability anew at each call. A run that succeeds gives "ran", which matches
        // none of the expected error texts, so an unexpected success shows up as a mismatch.
        try {
            run();
            return "ran";
        } catch (const CoreError& e) {
            return e.display();
        }
    }

    sorvanel::test_support::ScratchFolder folder{"plugin-run"};
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    PluginRunner runner;
    InstalledPlugin plugin;
    CapabilityCall call;
    FakeEngine engine;
};

TEST_F(CapabilityRunTest, ChecksThePluginAndItsModuleBeforeTheEngineInOrder) {
    const std::string module_path = (folder / "plugin.wasm").string();
    struct Case {
        std::string name;
        std::function<void(CapabilityRunTest&)> change;
        std::string expected;
    };
    // A case named "wins over" breaks two things at once, and the message tells which check comes
    // first. The order also shows in the 7-byte and no-magic files: they do not match the stored
    // hash either, yet are reported as no WebAssembly module, so the magic is checked before the
    // hash.
    const Case cases[] = {
        {"incompatible wins over disabled",
         [](auto& t) { t.plugin.compatible = t.plugin.enabled = false; },
         "plugin error: plugin demo is not compatible with this host"},
        {"disabled", [](auto& t) { t.plugin.enabled = false; },
         "plugin error: plugin demo is disabled"},
        {"skill", [](auto& t) { t.plugin.manifest.kind = sorvanel::plugins::PluginKind::Skill; },
         "unsupported: plugin demo is not a wasm plugin; declarative skills are interpreted "
         "elsewhere"},
        {"capability ids match by case", [](auto& t) { t.call.capability_id = "Summarize"; },
         "not found: plugin demo does not declare capability Summarize"},
        {"input over the limit wins over a missing entrypoint",
         [](auto& t) {
             // One byte more than the limit of 1,048,576.
             t.call.input.assign(1'048'577, 'a');
             t.plugin.manifest.entrypoint.reset();
         },
         "invalid input: input must be at most 1048576 bytes"},
        {"input counted in bytes",
         [](auto& t) {
             t.call.input.clear();
             // Two bytes per character: 600,000 characters are below the limit when counted as
             // characters, but their 1,200,000 bytes are over it.
             for (int i = 0; i < 600'000; ++i) t.call.input += "\xc3\xa4";
         },
         "invalid input: input must be at most 1048576 bytes"},
        {"no entrypoint wins over an unreadable module",
         [](auto& t) {
             t.plugin.manifest.entrypoint.reset();
             t.plugin.path = "/nonexistent";
         },
         "plugin error: plugin demo declares no entrypoint"},
        {"entrypoint outside the folder",
         [](auto& t) { t.plugin.manifest.entrypoint = "../plugin.wasm"; },
         "permission denied: path traversal rejected: ../plugin.wasm"},
        {"module missing", [](auto& t) { t.plugin.manifest.entrypoint = "missing.wasm"; },
         "plugin error: cannot read " + (folder / "missing.wasm").string() +
             ": No such file or directory (os error 2)"},
        {"module a folder", [](auto& t) { t.plugin.manifest.entrypoint = "."; },
         "plugin error: cannot read " + folder.path().string() + ": not a regular file"},
        {"seven bytes with the magic",
         [](auto& t) { t.folder.write("plugin.wasm", kModule.substr(0, 7)); },
         "plugin error: " + module_path + " is not a WebAssembly module"},
        {"no magic", [](auto& t) { t.folder.write("plugin.wasm", "\x01" + kModule.substr(1)); },
         "plugin error: " + module_path + " is not a WebAssembly module"},
        {"module changed after installation",
         [](auto& t) { t.folder.write("plugin.wasm", kModule + "x"); },
         "plugin error: plugin demo's module has changed since it was installed; reinstall it to "
         "run it again"},
        {"input not UTF-8", [](auto& t) { t.call.input = "a\xff"; },
         "invalid input: [json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF"},
    };
    for (const Case& c : cases) {
        CapabilityRunTest& t = *this;
        // A case changes the fixture itself or the file on disk, so the plug-in, the call and the
        // module are put back after each one. Otherwise an earlier fault would answer for the
        // later cases. The build count is not reset, since it has to stay 0 throughout.
        const auto saved_plugin = plugin;
        const auto saved_call = call;
        c.change(t);
        EXPECT_EQ(failure(), c.expected) << c.name;
        EXPECT_EQ(engine.builds, 0) << c.name;
        plugin = saved_plugin;
        call = saved_call;
        folder.write("plugin.wasm", kModule);
    }
}

TEST_F(CapabilityRunTest, RunsWithTheInputDocumentAndTheCapabilitysExport) {
    call.input.assign(1'048'576, 'a');  // exactly the limit
    // The stored hash is turned to upper case, and the run must still accept it: the comparison
    // ignores case.
    for (char& c : *plugin.entry_sha256) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(run().output, "done");
    EXPECT_EQ(engine.export_name, "summarize");
    // Compared as text, so the order of the keys matters as well. Missing options are written as
    // null, and a call that sets no locale is sent with "en".
    EXPECT_EQ(engine.input, R"({"capability":"summarize","input":")" + call.input +
                                R"(","options":null,"locale":"en","host_api":"0.2.0"})");

    // Without a stored hash there is nothing to compare the module with, and the plug-in still
    // runs.
    plugin.entry_sha256.reset();
    call = {"shout", "a\"b", "de", {{"loud", true}}};
    run();
    EXPECT_EQ(engine.export_name, "do_shout");
    EXPECT_EQ(
        engine.input,
        R"({"capability":"shout","input":"a\"b","options":{"loud":true},"locale":"de","host_api":"0.2.0"})");
}

TEST_F(CapabilityRunTest, ReadsTheReply) {
    // The limit applies to the output, not to the reply around it: this string passes although the
    // JSON that wraps it makes the reply longer than 1,048,576 bytes. One more x is refused.
    const std::string at_limit(1'048'576, 'x');
    struct Case {
        std::string reply;
        std::string expected;  // the output, or the error's display text
    };
    // An error object wins over an output, even when it is empty, whereas an error of null counts
    // as absent. A repeated key is tolerated if its name is unknown.
    const Case cases[] = {
        {R"({"output":"fine","unknown":1,"unknown":2})", "fine"},
        {R"( {"output":"fine","error":null} )", "fine"},
        {R"({"output":"x","error":{"message":"broke"}})",
         "plugin error: plugin demo reported error: broke"},
        {R"({"error":{"code":"E1","message":"m"}})", "plugin error: plugin demo reported E1: m"},
        {R"({"error":{}})", "plugin error: plugin demo reported error: no message"},
        {"{}", "plugin error: plugin demo returned no output"},
        {R"({"output":null})", "plugin error: plugin demo returned no output"},
        {R"({"output":")" + at_limit + R"("})", at_limit},
        {R"({"output":")" + at_limit + R"(x"})",
         "plugin error: plugin demo returned more than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        engine.output = c.reply;
        std::string got;
        try {
            got = run().output;
        } catch (const CoreError& e) {
            got = e.display();
        }
        // The replies at the limit are over a megabyte long, so only their start is printed.
        EXPECT_EQ(got, c.expected) << c.reply.substr(0, 60);
    }
    // Here the repeated keys are ones the reader knows, which makes the reply malformed, as do a
    // wrong type, text after the object and a document that is not an object.
    for (const std::string reply :
         {"", R"({"output":1})", R"({"output":"a","output":"b"})",
          R"({"error":{"code":"a","code":"b"}})", R"({"output":"a"} x)", R"(["a"])", "not json"}) {
        engine.output = reply;
        EXPECT_TRUE(failure().starts_with("plugin error: plugin demo returned a malformed reply: "))
            << reply << " → " << failure();
    }
}

TEST_F(CapabilityRunTest, ASuccessfulRunCarriesItsRecordsAndMockFlag) {
    // Needed for the inference call; sorvanel_log passes without a permission.
    plugin.granted.granted = {Permission::AiInference};
    services->answer.mock = true;
    engine.script = [](const FakeEngine::Call& call) {
        EXPECT_EQ(call("sorvanel_log", "one"), std::nullopt);
        EXPECT_EQ(call("sorvanel_infer", R"({"prompt":"p"})"), std::nullopt);
    };
    const CapabilityRun result = run();
    // The records keep the order in which the script made its calls.
    EXPECT_EQ(result.host_calls, (std::vector{allowed("sorvanel_log"), allowed("sorvanel_infer")}));
    EXPECT_TRUE(result.used_mock_ai);
    // Only a generous upper bound is checked, because the real duration varies.
    EXPECT_LT(result.duration_ms, 60'000u);
}

TEST_F(CapabilityRunTest, AFailedCallIsExplainedByItsRecordsFirst) {
    // This general text must appear only where the session has nothing better to tell, as in the
    // case without host calls.
    const CoreError trap = CoreError::plugin("plugin call summarize failed: host call failed");
    engine.failure = trap;
    struct Case {
        std::string name;
        std::vector<Permission> granted;
        std::function<void(const FakeEngine::Call&)> script;
        std::string expected;
    };
    // In the second case the empty storage request fails first and the clipboard call is denied
    // last, yet the denial is reported. The budget case makes 64 calls that pass and a 65th that
    // does not, and the message names the function at which it ran out.
    const Case cases[] = {
        {"no host call", {}, nullptr, trap.display()},
        {"a denied call wins over an earlier failure",
         {Permission::StorageLocal},
         [](const FakeEngine::Call& call) {
             call("sorvanel_storage_get", "");
             call("sorvanel_log", "x");
             call("sorvanel_clipboard_read", "");
         },
         "permission denied: plugin demo called sorvanel_clipboard_read without the required "
         "permission"},
        {"the 65th host call",
         {},
         [](const FakeEngine::Call& call) {
             for (int i = 0; i < 64; ++i) call("sorvanel_log", "x");
             call("sorvanel_log", "x");
         },
         "permission denied: plugin demo exceeded its budget of 64 host calls at sorvanel_log"},
        {"a refused write",
         {Permission::StorageLocal},
         [](const FakeEngine::Call& call) {
             call("sorvanel_storage_set", R"({"key":"k","value":"v"})");
         },
         "runtime error: plugin demo could not run: invalid input: plugin storage is full "
         "(4194304 bytes allowed)"},
    };
    for (const Case& c : cases) {
        // Fills the storage to its full allowance of 4,194,304 bytes, so that even a write of a
        // few bytes is refused. The other scripts write nothing.
        services->extra_usage = 4'194'304;
        plugin.granted.granted = c.granted;
        engine.script = c.script;
        EXPECT_EQ(failure(), c.expected) << c.name;
    }
}

TEST_F(CapabilityRunTest, RefusesToRunWithoutHostServices) {
    // The refusal has to come before the engine is started, hence the build count of 0 below.
    runner.services.reset();
    EXPECT_EQ(failure(),
              "runtime error: plugin demo cannot run: the plug-in host services are not ready");
    EXPECT_EQ(engine.builds, 0);
}

}  // namespace
