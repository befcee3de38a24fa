/*
 * Runs the commands that add models, from a Hugging Face link or from a local file, through the
 * command harness. For links, a fake hub serves three steps: the branch name leads to a commit,
 * the commit's listing gives size and hash, and the file is fetched under that commit. Imports
 * copy a small model from a scratch folder and report progress as events. Both use the downloads
 * registry in the application state to track work in progress. The last tests cover the limit on
 * progress events and the cleanup after an import process is killed.
 */
#include "command_harness.hpp"
#include "commands/import_commands.hpp"
#include "commands/link_commands.hpp"
#include "commands/model_commands.hpp"
#include "fake_hub.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace sorvanel::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using test_support::FakeHub;

// The commit to which the hub resolves "main". Listing and file are served only under this name,
// so a command that skipped the resolving step would find neither.
constexpr std::string_view kCommit = "89abcdef0123456789abcdef0123456789abcdef";

void register_all(CommandRegistry& registry) {
    register_model_commands(registry);
    register_link_commands(registry);
    register_import_commands(registry);
}

class LinkCommands : public ::testing::Test {
protected:
    void SetUp() override {
        m_hub = std::make_unique<FakeHub>(m_certs.path());
        auto agent = models::download::http_agent("Sorvanel", "test");
        // The hub answers with its own certificate, so the agent has to be given the matching
        // authority file before a command connects.
        agent.ca_file = m_hub->ca_file().string();
        auto& state = m_harness.app_state();
        state.download_agent = std::make_shared<const models::download::HttpAgent>(agent);
        // Makes links to the fake hub count as hub links; other hosts are still refused, as the
        // example.com case below shows.
        state.hub_base = m_hub->url("");
        const std::string file = "/Org/repo/resolve/" + std::string(kCommit) + "/Tiny.Q8_0.gguf";
        m_hub->serve_file(file, test_support::tiny_model());
        // The licence is deliberately a list instead of a string, which the inspection is expected
        // to report as null.
        m_hub->serve("/api/models/Org/repo/revision/main",
                     R"({"sha":")" + std::string(kCommit) + R"(","cardData":{"license":["a"]}})");
        m_hub->serve("/api/models/Org/repo/tree/" + std::string(kCommit),
                     R"([{"path":"Tiny.Q8_0.gguf","lfs":{"oid":")" +
                         std::string(test_support::kTinyModelSha256) + R"(","size":)" +
                         std::to_string(test_support::kTinyModelSize) + "}}]");
    }
    std::string link() const { return m_hub->url("/Org/repo/blob/main/Tiny.Q8_0.gguf"); }

    // Declared before m_hub and therefore destroyed after it, so the certificate folder outlasts
    // the hub built on it.
    test_support::ScratchFolder m_certs{"hub"};
    testing::CommandHarness m_harness{register_all};
    std::unique_ptr<FakeHub> m_hub;
};

TEST_F(LinkCommands, InspectsALinkAndDownloadsThroughIt) {
    const Json inspection = m_harness.ok("inspect_model_link", {{"url", link()}});
    EXPECT_EQ(inspection["file"]["revision"], kCommit);
    EXPECT_EQ(inspection["file"]["sha256"], test_support::kTinyModelSha256);
    EXPECT_TRUE(inspection["file"]["license"].is_null());  // a list is no licence
    EXPECT_EQ(inspection["file"]["inspection"]["architecture"], "llama");
    EXPECT_EQ(inspection["problems"], Json::array());
    EXPECT_EQ(inspection["fit"], "unknown");  // the harness's machine is unknown
    EXPECT_EQ(inspection["estimated_memory_bytes"],
              inspection["file"]["inspection"]["estimated_memory_bytes"]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : inspection.items()) keys.push_back(key);
    // This order is not alphabetical, so the answer has to keep its members in the order in which
    // they were added.
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "problems", "fit", "memory_class_gb",
                                              "estimated_memory_bytes"}));

    // The id joins "hf", the owner and the file name without its extension, in lower case with
    // dots and underscores as dashes: Org and Tiny.Q8_0 give hf-org-tiny-q8-0. The command answers
    // before the download is over, hence the wait that follows.
    const Json id = m_harness.ok("download_model_link", {{"url", link()}});
    EXPECT_EQ(id, "hf-org-tiny-q8-0");
    // A failed download ends the wait as well, so the checks below report it at once instead of
    // after a timeout.
    m_harness.wait_events([](const auto& events) {
        for (const auto& e : events)
            if (e.payload.contains("state") &&
                (e.payload["state"] == "done" || e.payload["state"] == "failed"))
                return true;
        return false;
    });
    const auto installed =
        models::store::get_installed_model(m_harness.app_state().layout.models, "hf-org-tiny-q8-0");
    EXPECT_TRUE(installed.verified);
    EXPECT_EQ(installed.descriptor.source, models::ModelSource::Link);
    EXPECT_EQ(installed.descriptor.publisher, "Org (Hugging Face)");
    // The final event can arrive before the entry leaves the registry. Waiting up to 200 times 10
    // ms, two seconds in all, keeps the next request from meeting a download that still counts as
    // running.
    for (int i = 0; i < 200 && m_harness.app_state().downloads->contains("hf-org-tiny-q8-0"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_harness.error("download_model_link", {{"url", link()}})["message"],
              "invalid input: hf-org-tiny-q8-0 is already installed");
}

TEST_F(LinkCommands, RefusalsArriveAsErrorRecords) {
    const Json wrong_host = m_harness.error(
        "inspect_model_link", {{"url", "https://example.com/Org/repo/blob/main/x.gguf"}});
    EXPECT_EQ(wrong_host["code"], "invalid_input");
    EXPECT_EQ(wrong_host["message"], "invalid input: models.link.problem.not_huggingface");

    // The hub has nothing for this repository, and the user is told that it is private.
    const Json missing = m_harness.error("inspect_model_link",
                                         {{"url", m_hub->url("/Nobody/repo/blob/main/x.gguf")}});
    EXPECT_EQ(missing["message"], "invalid input: models.link.problem.private");

    // Replaces the good answer from SetUp, so the same link now meets text that does not parse.
    m_hub->serve("/api/models/Org/repo/revision/main", "{not json");
    const Json broken = m_harness.error("download_model_link", {{"url", link()}});
    EXPECT_EQ(broken["code"], "runtime");
    // Only the beginning is compared, because the parser's own description follows it.
    EXPECT_TRUE(broken["message"].get<std::string>().starts_with(
        "runtime error: unreadable answer from Hugging Face: "));
}

TEST_F(LinkCommands, AFileWithAProblemIsListedAndRefusedForDownload) {
    // A file the hub claims is near 2^64 bytes: the disk sum saturates.
    m_hub->serve("/api/models/Org/repo/tree/" + std::string(kCommit),
                 R"([{"path":"Tiny.Q8_0.gguf","lfs":{"oid":")" +
                     std::string(test_support::kTinyModelSha256) +
                     R"(","size":18446744073709551615}}])");
    // Inspecting succeeds and lists the problem as data, whereas downloading the same link is
    // refused because of it.
    const Json inspection = m_harness.ok("inspect_model_link", {{"url", link()}});
    ASSERT_EQ(inspection["problems"].size(), 1u);
    EXPECT_EQ(inspection["problems"][0]["kind"], "not_enough_disk");
    // The claimed size is already 2^64 - 1, so adding anything would wrap round to a small number
    // that seems to fit. The sum has to stop at the largest value.
    EXPECT_EQ(inspection["problems"][0]["needed_bytes"], ~std::uint64_t{0});
    const Json refused = m_harness.error("download_model_link", {{"url", link()}});
    EXPECT_EQ(refused["code"], "unsupported");
    EXPECT_EQ(refused["message"], "unsupported: models.import.problem.disk");
}

class ImportCommands : public ::testing::Test {
protected:
    const fs::path& models() { return m_harness.app_state().layout.models; }
    testing::CommandHarness m_harness{register_all};
    test_support::ScratchFolder m_sources{"sources"};
};

TEST_F(ImportCommands, ImportsTheTinyModelWithProgressEvents) {
    const fs::path source = m_sources.file("Tiny Model.gguf");
    fs::copy_file(test_support::tiny_model(), source);
    // The answer comes when the import is complete, so the events can be read straight away. The
    // file name "Tiny Model.gguf" gives the id: extension dropped, lower case, the blank turned
    // into a dash.
    const Json installed = m_harness.ok("import_gguf_model", {{"path", source.string()}});
    EXPECT_EQ(installed["descriptor"]["id"], "imported-tiny-model");
    EXPECT_EQ(installed["descriptor"]["source"], "imported");
    std::vector<std::string> progress;
    for (const auto& e : m_harness.events())
        if (e.name == "models://import") progress.push_back(core::json::dump_compact(e.payload));
    const std::string size = std::to_string(test_support::kTinyModelSize);
    // Exactly two events are expected, the start at 0 bytes and the end at full size. They are
    // compared as text, so member order counts too.
    EXPECT_EQ(progress, (std::vector<std::string>{
                            R"({"copied_bytes":0,"total_bytes":)" + size + "}",
                            R"({"copied_bytes":)" + size + R"(,"total_bytes":)" + size + "}"}));
    bool listed = false;
    for (const auto& entry : m_harness.ok("list_models"))
        listed = listed || entry["id"] == "imported-tiny-model";
    EXPECT_TRUE(listed);
    // The slot has to be freed on success, or every later import would be told that one is already
    // running.
    EXPECT_FALSE(m_harness.app_state().downloads->contains("__import"));
}

TEST_F(ImportCommands, OneImportAtATimeAndRefusalsBeforeTheRegistry) {
    EXPECT_EQ(m_harness.error("import_gguf_model", {{"path", "   "}})["message"],
              "invalid input: the path must not be empty");
    EXPECT_EQ(m_harness.error("cancel_import", Json::object())["code"], "not_found");
    // Takes the import slot by hand to stand for a running import, without needing one that lasts
    // long enough.
    const auto flag = m_harness.app_state().downloads->add("__import");
    // The file does not exist either, so this message shows that the busy slot is checked before
    // the path is looked up.
    EXPECT_EQ(m_harness.error("import_gguf_model", {{"path", "/nowhere.gguf"}})["message"],
              "invalid input: a model is already being added");
    EXPECT_TRUE(m_harness.ok("cancel_import", Json::object()).is_null());
    // Cancelling raises the flag that the holder of the slot shares; the test then frees the slot
    // itself.
    EXPECT_TRUE(flag->load());
    m_harness.app_state().downloads->remove("__import");
    // The blank at the end survives into the message: a path made of blanks counts as empty, but
    // other paths are used exactly as given.
    EXPECT_EQ(m_harness.error("import_gguf_model", {{"path", "/nowhere.gguf "}})["message"],
              "not found: /nowhere.gguf  is not a file");
}

TEST(ImportProgressGate, SendsTheFirstAndLastAndAtMostFiveASecond) {
    using namespace std::chrono_literals;
    const auto t0 = ImportProgressGate::Clock::now();
    // Times are handed in, so no sleeping is needed. Five a second means 200 ms between events:
    // those at 50 and 100 ms are held back, the one at 150 ms passes because all 20 MiB are
    // copied, and the one at 350 ms passes because 200 ms have gone by since then, though only 20
    // of 40 MiB are done.
    ImportProgressGate gate(t0);
    constexpr std::uint64_t kMiB = 1'048'576;
    EXPECT_TRUE(gate.due(0, 20 * kMiB, t0));
    EXPECT_FALSE(gate.due(8 * kMiB, 20 * kMiB, t0 + 50ms));
    EXPECT_FALSE(gate.due(16 * kMiB, 20 * kMiB, t0 + 100ms));
    EXPECT_TRUE(gate.due(20 * kMiB, 20 * kMiB, t0 + 150ms));
    EXPECT_TRUE(gate.due(20 * kMiB, 40 * kMiB, t0 + 350ms));
}

TEST(ImportKill, AKilledImportLeavesNoModelAndTheNextStartCleansItsCopy) {
    test_support::ScratchFolder scratch{"import-kill"};
    const fs::path folder = scratch.file("models");
    fs::create_directories(folder);
    const fs::path source = scratch.file("Killed.gguf");
    fs::copy_file(test_support::tiny_model(), source);

    platform::SpawnOptions options;
    // The import runs in a separate program, because killing it must not end the test.
    options.program = SORVANEL_IMPORT_PROBE;
    options.args = {folder.string(), source.string()};
    options.stdout_mode = platform::Output::Pipe;
    auto probe = platform::spawn(options);
    auto out = *probe.take_stdout();
    std::string said;
    char chunk[256];
    // The line may arrive in pieces, so reading goes on until the line feed. An error or the end
    // of output leaves the loop early, and the comparison below then fails.
    while (said.find('\n') == std::string::npos) {
        const auto got = out.read_some(chunk, sizeof chunk);
        if (!got || *got == 0) break;
        said.append(chunk, *got);
    }
    ASSERT_EQ(said, "copied\n");
    // The unfinished copy carries the future id with ".importing" added, so its name does not end
    // in .gguf.
    const fs::path staging = folder / "imported-killed.gguf.importing";
    ASSERT_TRUE(fs::exists(staging));
    // A start beside the running import leaves its copy alone.
    EXPECT_EQ(llama::runtime::remove_abandoned_imports(folder), 0u);
    EXPECT_TRUE(fs::exists(staging));

    ASSERT_TRUE(probe.kill());
    // Waits until the process is really gone, since the cleanup leaves the copy of a living import
    // alone.
    probe.wait();
    EXPECT_TRUE(models::store::list_installed(folder).empty());
    // The same call returned 0 while the probe was running. Now it removes one copy, and the empty
    // folder shows that the import left nothing else behind.
    EXPECT_EQ(llama::runtime::remove_abandoned_imports(folder), 1u);
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace sorvanel::desktop::commands
