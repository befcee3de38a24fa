/*
 * Sends model commands through a real Bridge and checks the JSON that comes back, as well as what
 * the store holds afterwards. call() wraps a command in a Request whose Reply owns a Responder;
 * the Responder parses the resolved or rejected text and passes it to a OneAnswer, on which the
 * test thread waits. The fixture points the models folder of the app state at a scratch folder, so
 * install_tiny() can place a model and its sidecar where the commands look.
 */
#include "commands/model_commands.hpp"

#include "app/state.hpp"
#include "commands/bridge.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/models/descriptor.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

namespace sorvanel::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

constexpr std::string_view kTinyDigest = sorvanel::test_support::kTinyModelSha256;

struct Answer {
    bool ok = false;
    Json value;
};

// Hands the one answer of a call to the waiting test thread.
class OneAnswer {
public:
    void set(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
        m_ready.notify_all();
    }
    Answer wait() {
        std::unique_lock lock(m_mutex);
        // The predicate covers an answer that arrived before the wait began, as well as spurious
        // wake-ups. There is no time limit, so a command that never replies blocks the test here.
        m_ready.wait(lock, [&] { return m_answer.has_value(); });
        return *m_answer;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::optional<Answer> m_answer;
};

// Shares ownership of the OneAnswer, so the mutex and condition variable stay valid even if the
// reply object outlives call().
class Responder final : public commands::Responder {
public:
    explicit Responder(std::shared_ptr<OneAnswer> answer) : m_answer(std::move(answer)) {}
    void resolve(std::string json) override { m_answer->set({true, Json::parse(json)}); }
    void reject(std::string json) override { m_answer->set({false, Json::parse(json)}); }

private:
    std::shared_ptr<OneAnswer> m_answer;
};

class NoEvents final : public EventSink {
public:
    void deliver(std::string_view, std::string_view) noexcept override {}
};

class ModelCommands : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = m_scratch.path();
        auto app_state = std::make_shared<state::AppState>();
        app_state->layout.models = m_folder;
        m_app.manage(app_state);
        CommandRegistry registry;
        register_model_commands(registry);
        m_bridge = std::make_unique<Bridge>(m_app, std::move(registry));
    }
    // Destroys the bridge while the app handle and the scratch folder still exist. Keep m_bridge
    // declared last as well, since members are destroyed in reverse order.
    void TearDown() override { m_bridge.reset(); }

    Answer call(std::string command, Json args) {
        auto answer = std::make_shared<OneAnswer>();
        m_bridge->handle(Request{std::move(command), std::move(args), "main",
                                 Reply(std::make_unique<Responder>(answer))});
        return answer->wait();
    }

    void install_tiny(const std::optional<std::string>& trusted) {
        const fs::path model = m_folder / "tiny.gguf";
        fs::copy_file(sorvanel::test_support::tiny_model(), model);
        models::ModelDescriptor d;
        d.id = "tiny";
        d.name = "Tiny";
        d.quantization = models::Quantization::F16;
        d.source = models::ModelSource::Imported;
        d.sha256 = trusted;
        // The sidecar starts with an outcome that had no checksum to compare with, even when the
        // descriptor carries one. A later verified state therefore has to come from the
        // verify_model command.
        models::store::write_sidecar(
            model, d, models::VerifyOutcome::no_trusted_checksum(std::string(64, '0')));
    }

    sorvanel::test_support::ScratchFolder m_scratch{"model-cmd"};
    fs::path m_folder;
    AppHandle m_app{std::make_shared<NoEvents>()};
    std::unique_ptr<Bridge> m_bridge;
};

TEST_F(ModelCommands, VerifyModelAnswersTheOutcomeRecord) {
    install_tiny(std::string(kTinyDigest));
    const Answer answer = call("verify_model", Json{{"modelId", "tiny"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Comparing the compact text instead of the parsed value also fixes the order of the keys,
    // result before sha256.
    EXPECT_EQ(core::json::dump_compact(answer.value),
              R"({"result":"verified","sha256":")" + std::string(kTinyDigest) + R"("})");
    // Reads the model back through the store, to show that the outcome was saved and not just
    // answered.
    EXPECT_TRUE(models::store::get_installed_model(m_folder, "tiny").verified);
}

TEST_F(ModelCommands, VerifyModelFailuresAnswerTheErrorRecord) {
    Answer answer = call("verify_model", Json{{"modelId", "absent"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, (Json{{"code", "not_found"}, {"message", "not found: model absent"}}));

    answer = call("verify_model", Json{{"modelId", ""}});
    EXPECT_EQ(answer.value,
              (Json{{"code", "invalid_input"}, {"message", "invalid input: invalid model id"}}));

    // A missing argument is rejected before there is an id to look up, and the answer is a plain
    // string instead of a record with code and message.
    answer = call("verify_model", Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.is_string()) << answer.value.dump();
}

TEST_F(ModelCommands, ListInstalledModelsAnswersTheStoreList) {
    install_tiny(std::nullopt);
    const Answer answer = call("list_installed_models", Json::object());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_EQ(answer.value.size(), 1u);
    const Json& entry = answer.value[0];
    EXPECT_EQ(entry["descriptor"]["id"], "tiny");
    EXPECT_EQ(entry["path"], (m_folder / "tiny.gguf").string());
    EXPECT_EQ(entry["verified"], false);
    // Takes the first two keys in iteration order, so the test also fails if path comes before
    // descriptor.
    EXPECT_EQ(std::vector<std::string>(
                  {entry.items().begin().key(), std::next(entry.items().begin()).key()}),
              (std::vector<std::string>{"descriptor", "path"}));
}

}  // namespace
}  // namespace sorvanel::desktop::commands
