/*
 * Runs download jobs against a local fake hub and checks the events they send, the registry of
 * running jobs and the files left in the models folder. Jobs work in the background, so a test
 * starts one, blocks on the recording sink until a state arrives and then looks at the outcome. A
 * final event does not prove that the job has left the registry, so tests that need it gone poll
 * for that as well. Hub faults and settings are put in place before the start they should affect.
 * The last test uses no hub and checks the start-up sweep of old partial files.
 */
#include "app/setup.hpp"
#include "command_harness.hpp"
#include "commands/download_jobs.hpp"
#include "commands/model_commands.hpp"
#include "fake_hub.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using test_support::FakeHub;
using test_support::HubFault;

constexpr std::uint64_t kMiB = 1'048'576;
// Three MiB leaves room for a stall at 2 MiB + 1: past the second MiB, yet well before the end of
// the file.
constexpr std::uint64_t kFileSize = 3 * kMiB;

// Keeps every "models://download" payload, in order.
class RecordingSink : public EventSink {
public:
    // The function is noexcept, so an exception from parsing or storing a payload would end the
    // whole test program. Events with another name wake the waiters too, which does no harm
    // because each waiter checks its condition again.
    void deliver(std::string_view event, std::string_view payload) noexcept override {
        std::lock_guard lock(m_mutex);
        if (event == "models://download") m_events.push_back(Json::parse(payload));
        m_changed.notify_all();
    }

    // The states sent for `id` once it sent a final one (or after 20 s).
    std::vector<std::string> states_until_end(const std::string& id) {
        std::unique_lock lock(m_mutex);
        // The result of the wait is dropped on purpose of the return value: after a time-out the
        // caller gets the states seen so far, and its comparison fails with that list instead of
        // hanging.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& e : m_events)
                if (e["model_id"] == id &&
                    (e["state"] == "done" || e["state"] == "failed" || e["state"] == "cancelled"))
                    return true;
            return false;
        });
        return states_locked(id);
    }

    // Waits until `id` sent `state`.
    bool wait_for(const std::string& id, const std::string& state) {
        std::unique_lock lock(m_mutex);
        // The whole record is searched, so a state sent before this call counts, and so does one
        // from an earlier job with the same id. False means the 20 s ran out.
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& e : m_events)
                if (e["model_id"] == id && e["state"] == state) return true;
            return false;
        });
    }

    // Returns copies, so a test can read them without the lock while a job is still sending.
    std::vector<Json> events(const std::string& id) {
        std::lock_guard lock(m_mutex);
        std::vector<Json> out;
        for (const auto& e : m_events)
            if (e["model_id"] == id) out.push_back(e);
        return out;
    }

private:
    // The caller must already hold m_mutex; it is not recursive, so taking it again here would be
    // an error.
    std::vector<std::string> states_locked(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& e : m_events)
            if (e["model_id"] == id) out.push_back(e["state"]);
        return out;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_events;
};

// Sets only the kind and the offset. A Status fault also needs its status, which the caller fills
// in.
HubFault fault(HubFault::Kind kind, std::uint64_t at = 0) {
    HubFault f;
    f.kind = kind;
    f.at = at;
    return f;
}

class DownloadCommands : public ::testing::Test {
protected:
    void SetUp() override {
        m_hub = std::make_unique<FakeHub>(m_certs.path());
        // The fixed seed gives the same bytes on every run, so a failure can be repeated.
        std::mt19937 generator(11);
        m_bytes.resize(kFileSize);
        for (auto& c : m_bytes) c = static_cast<char>(generator() & 0xFF);
        m_digest = models::download::sha256_file(m_certs.write("copy.bin", m_bytes));
        // Both paths serve the same bytes, so the one digest fits the descriptors of a and b.
        m_hub->serve("/m/a.gguf", m_bytes);
        m_hub->serve("/m/b.gguf", m_bytes);
        auto agent = models::download::http_agent("Sorvanel", "test");
        agent.ca_file = m_hub->ca_file().string();
        // The agent is copied into a const object here, so its CA file has to be set before this
        // line.
        m_harness.app_state().download_agent =
            std::make_shared<const models::download::HttpAgent>(agent);
        // The registry waits for a job's end; a stalled fake must not hold it.
        m_release_on_exit = true;
    }
    void TearDown() override {
        // The flag is still false if SetUp threw part way, when m_hub may be null. The release
        // comes before the wait below, since a stalled job could otherwise use up the whole wait.
        if (m_release_on_exit) m_hub->release();
        // Jobs end on their own once released or cancelled; wait for them.
        for (const auto* id : {"a", "b"}) {
            // Waits at most 400 x 25 ms = 10 s for each id, then goes on without a failure.
            for (int i = 0; i < 400 && m_harness.app_state().downloads->contains(id); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    // The id also forms the URL, and the hub serves only a and b, so another id would have no file
    // behind it.
    models::ModelDescriptor descriptor(const std::string& id) const {
        models::ModelDescriptor d;
        d.id = id;
        d.name = id;
        d.source = models::ModelSource::Catalog;
        d.file_size_bytes = kFileSize;
        d.sha256 = m_digest;
        d.download_url = m_hub->url("/m/" + id + ".gguf");
        return d;
    }

    // Calls start_download directly with a descriptor made here. A refusal is thrown to the caller
    // as a CoreError, not sent as an event.
    void start(const std::string& id, Restart restart = Restart::No) {
        start_download(m_harness.app(), m_harness.app_state(), descriptor(id), restart);
    }

    const fs::path& models() { return m_harness.app_state().layout.models; }

    test_support::ScratchFolder m_certs{"hub"};
    std::shared_ptr<RecordingSink> m_sink = std::make_shared<RecordingSink>();
    // Must stay below m_sink: members are initialised in declaration order, and this one reads the
    // sink.
    testing::CommandHarness m_harness{register_model_commands, m_sink};
    // Declared after the harness and so destroyed before it; a job that outlived TearDown would
    // lose its server.
    std::unique_ptr<FakeHub> m_hub;
    std::string m_bytes;
    std::string m_digest;
    bool m_release_on_exit = false;
};

TEST_F(DownloadCommands, AJobSendsItsStatesInOrderAndLeavesTheRegistry) {
    start("a");
    EXPECT_EQ(m_sink->states_until_end("a"),
              (std::vector<std::string>{"queued", "downloading", "verifying", "done"}));
    const auto events = m_sink->events("a");
    // The one progress event comes at 2 MiB, 2,097,152 of 3,145,728 bytes. The speed differs
    // between runs, so it is copied from the event into the expected text; comparing dumps still
    // checks the other values and the key order.
    EXPECT_EQ(
        core::json::dump_compact(events[1]),
        core::json::dump_compact(Json::parse(
            R"({"model_id":"a","state":"downloading","received_bytes":2097152,"total_bytes":3145728,"bytes_per_second":)" +
            std::to_string(events[1]["bytes_per_second"].get<std::uint64_t>()) + "}")));
    EXPECT_TRUE(models::store::is_installed(models(), "a"));
    for (int i = 0; i < 200 && m_harness.app_state().downloads->contains("a"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(m_harness.app_state().downloads->contains("a"));

    // The job is out of the registry by now, so this refusal comes from the installed file, not
    // from a running download.
    try {
        start("a");
        ADD_FAILURE() << "an installed model was downloaded again";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.display(), "invalid input: a is already installed");
    }
}

TEST_F(DownloadCommands, ARunningJobRefusesASecondStartAndADiscardAndCanBeCancelled) {
    // One byte past the 2 MiB mark where progress is reported: the downloading event gets out,
    // then the transfer hangs and the job stays registered for the checks below.
    m_hub->fault("/m/a.gguf", fault(HubFault::Kind::StallAt, 2 * kMiB + 1));
    start("a");
    ASSERT_TRUE(m_sink->wait_for("a", "downloading"));

    try {
        start("a");
        ADD_FAILURE() << "a second job started";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.display(), "invalid input: a is already downloading");
    }
    const Json refused = m_harness.error("discard_partial_download", {{"modelId", "a"}});
    EXPECT_EQ(refused["message"], "invalid input: a is still downloading; stop the download first");

    EXPECT_TRUE(m_harness.ok("cancel_download", {{"modelId", "a"}}).is_null());
    EXPECT_EQ(m_sink->states_until_end("a"),
              (std::vector<std::string>{"queued", "downloading", "cancelled"}));
    // While the job is still registered a discard is refused, so its removal is awaited before the
    // partial file is handled.
    for (int i = 0; i < 200 && m_harness.app_state().downloads->contains("a"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const Json partial = m_harness.ok("get_partial_download", {{"modelId", "a"}});
    EXPECT_EQ(partial["model_id"], "a");
    // A lower bound only, because the byte sent after the 2 MiB mark may or may not have been
    // kept.
    EXPECT_GE(partial["received_bytes"].get<std::uint64_t>(), 2 * kMiB);
    EXPECT_EQ(partial["total_bytes"], kFileSize);

    EXPECT_TRUE(m_harness.ok("discard_partial_download", {{"modelId", "a"}}).is_null());
    EXPECT_TRUE(m_harness.ok("get_partial_download", {{"modelId", "a"}}).is_null());
    EXPECT_FALSE(fs::exists(models() / "a.gguf.part"));
    EXPECT_FALSE(fs::exists(models() / "a.gguf.part.meta"));
}

TEST_F(DownloadCommands, CommandErrorsCarryTheirRecords) {
    const Json none = m_harness.error("cancel_download", {{"modelId", "a"}});
    EXPECT_EQ(none["code"], "not_found");
    EXPECT_EQ(none["message"], "not found: no download of a");

    const Json unknown = m_harness.error("download_model", {{"modelId", "no-such-model"}});
    EXPECT_EQ(unknown["message"], "not found: model no-such-model");

    const std::string id = models::catalog::builtin_catalog().front().id;
    // Four bytes under the model's file name are enough to count as installed here. The temporary
    // stream closes at the end of the statement, so the file is complete before the command runs.
    std::ofstream(models::store::model_path_for_id(models(), id)) << "GGUF";
    const Json installed = m_harness.error("download_model", {{"modelId", id}});
    EXPECT_EQ(installed["message"], "invalid input: " + id + " is already installed");
    // The refusal comes before the job exists, so not even a queued event is sent.
    EXPECT_TRUE(m_sink->events(id).empty());

    // A refused argument answers with a plain text.
    EXPECT_TRUE(
        m_harness.call("download_model", {{"modelId", id}, {"restart", "yes"}}).value.is_string());
}

TEST_F(DownloadCommands, AFailedJobSendsOneFailedEventWithTheSharedCode) {
    HubFault missing = fault(HubFault::Kind::Status);
    missing.status = 404;
    m_hub->fault("/m/a.gguf", missing);
    start("a");
    EXPECT_EQ(m_sink->states_until_end("a"), (std::vector<std::string>{"queued", "failed"}));
    const Json failed = m_sink->events("a").back();
    // The code and the message use different words for this failure: network here, io error in the
    // text.
    EXPECT_EQ(failed["code"], "network");
    EXPECT_EQ(failed["message"],
              "io error: cannot reach " + m_hub->url("/m/a.gguf") + ": http status: 404");
}

TEST_F(DownloadCommands, JobsBeyondTheLimitWaitTheirTurnAndCanBeCancelledWhileWaiting) {
    core::AppSettings settings = storage::load_settings(m_harness.store());
    settings.max_concurrent_downloads = 1;
    storage::save_settings(m_harness.store(), settings);

    // The stalled job keeps the only turn for as long as the test needs it.
    m_hub->fault("/m/a.gguf", fault(HubFault::Kind::StallAt, 2 * kMiB + 1));
    start("a");
    ASSERT_TRUE(m_sink->wait_for("a", "downloading"));
    start("b");
    // b waits for a's turn to end: queued, and no request yet.
    ASSERT_TRUE(m_sink->wait_for("b", "queued"));
    for (const auto& request : m_hub->journal()) EXPECT_NE(request.path, "/m/b.gguf");

    // A cancel while waiting still ends the job with exactly one event.
    m_harness.ok("cancel_download", {{"modelId", "b"}});
    EXPECT_EQ(m_sink->states_until_end("b"), (std::vector<std::string>{"queued", "cancelled"}));

    // Once a ends, the next job gets its turn.
    m_harness.ok("cancel_download", {{"modelId", "a"}});
    ASSERT_EQ(m_sink->states_until_end("a").back(), "cancelled");
    // It is b's first job that must be gone: while it is registered, a new start of b would be
    // refused as already downloading.
    for (int i = 0; i < 200 && m_harness.app_state().downloads->contains("b"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    start("b");
    // Waits for done by name, because the cancelled event of b's first job is still recorded and
    // states_until_end would return at once.
    EXPECT_TRUE(m_sink->wait_for("b", "done"));
}

TEST_F(DownloadCommands, TheModelListShowsTheCatalogueThenOtherInstalledModels) {
    const fs::path imported = models() / "my-model.gguf";
    fs::copy_file(test_support::tiny_model(), imported);

    const Json list = m_harness.ok("list_models");
    const auto catalog = models::catalog::builtin_catalog();
    // Fatal on a mismatch, since the loop below indexes the list by catalogue position.
    ASSERT_EQ(list.size(), catalog.size() + 1);
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const Json& entry = list[i];
        EXPECT_EQ(entry["id"], catalog[i].id);
        EXPECT_FALSE(entry["installed"]);
        EXPECT_FALSE(entry["verified"]);
        EXPECT_FALSE(entry["loaded"]);
        EXPECT_TRUE(entry["planned_context_length"].is_null());
        EXPECT_TRUE(entry["reduced_context_length"].is_null());
        EXPECT_EQ(entry["estimate_source"], catalog[i].min_memory_bytes ? "catalog" : "unknown");
    }
    std::vector<std::string> keys;
    for (const auto& [key, value] : list[0].items()) keys.push_back(key);
    const std::vector<std::string> tail = {"fit",
                                           "memory_class_gb",
                                           "recommended",
                                           "downloadable",
                                           "installed",
                                           "verified",
                                           "loaded",
                                           "blocked_reason",
                                           "compatibility",
                                           "loadable",
                                           "needs_risk_confirmation",
                                           "needs_load_warning",
                                           "unloading_would_help",
                                           "reasons",
                                           "required_bytes",
                                           "estimate_source",
                                           "reduced_context_length",
                                           "budget_after_unload_bytes",
                                           "budget_if_calm_bytes",
                                           "requirements",
                                           "planned_context_length",
                                           "budget_bytes",
                                           "tier"};
    // 15 leading keys and the 23 in tail make 38. Checking the count first also keeps the begin()
    // + 15 below in range; the leading 15 are not checked by name.
    ASSERT_EQ(keys.size(), 38u);
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 15, keys.end()), tail);

    const Json& last = list.back();
    EXPECT_EQ(last["id"], "my-model");
    EXPECT_TRUE(last["installed"]);
    EXPECT_FALSE(last["recommended"]);
    EXPECT_FALSE(last["downloadable"]);
    EXPECT_TRUE(last["blocked_reason"].is_null());
}

TEST(StartUp, OnlyOldPartialDownloadsAreCleared) {
    test_support::ScratchFolder folder("sweep");
    // Eight days back, which the sweep must treat as old; the file written without a changed time
    // stands for a recent download.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
    fs::last_write_time(folder.write("m.gguf.part", "x"), old);
    fs::last_write_time(folder.write("m.gguf.part.meta", "{}"), old);
    fs::last_write_time(folder.write("other.zip.part", "x"), old);
    folder.write("n.gguf.part", "fresh");
    // The two are m.gguf.part and its .meta file. other.zip.part is just as old but is no .gguf
    // partial, so it stays.
    EXPECT_EQ(lib::clear_abandoned_downloads(folder.path()), 2u);
    EXPECT_TRUE(fs::exists(folder / "other.zip.part"));
    EXPECT_TRUE(fs::exists(folder / "n.gguf.part"));
}

}  // namespace
}  // namespace sorvanel::desktop::commands
