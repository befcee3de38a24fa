#pragma once

// A real bridge over a real application state on a scratch data folder, for
// tests that drive command bodies the way the interface does: by name, with
// a JSON argument object, waiting for the one answer.

#include "app/events.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "commands/bridge.hpp"
#include "commands/registry.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvanel::desktop::testing {

struct Answer {
    bool ok = false;
    core::json::Json value;  // the result, the error record or the refusal text
};

using ScratchDataFolder = test_support::ScratchFolder;

// The tiny model installed in `folder` under `id`, as an import without a
// trusted checksum.
inline void install_tiny_model(const std::filesystem::path& folder, const std::string& id) {
    const auto path = models::store::model_path_for_id(folder, id);
    std::filesystem::copy_file(test_support::tiny_model(), path,
                               std::filesystem::copy_options::overwrite_existing);
    models::ModelDescriptor descriptor;
    descriptor.id = id;
    descriptor.name = id;
    descriptor.source = models::ModelSource::Imported;
    models::store::write_sidecar(path, descriptor, models::VerifyOutcome::no_trusted_checksum(""));
}

class CommandHarness {
public:
    // Data folder `<scratch>/data`, with its folders created and the database
    // open; the bodies come from `register_bodies`. Events are recorded for
    // `events` and `wait_events`, or go to `sink` when one is given.
    explicit CommandHarness(const std::function<void(commands::CommandRegistry&)>& register_bodies,
                            std::shared_ptr<commands::EventSink> sink = nullptr)
        : m_events(std::make_shared<RecordingSink>()),
          m_app(sink ? std::move(sink) : std::shared_ptr<commands::EventSink>(m_events)) {
        auto layout = paths::data_layout(m_folder.path() / "data");
        paths::create_data_dirs(layout);
        m_state = std::make_shared<state::AppState>();
        m_state->layout = layout;
        m_state->storage = storage::open(layout.database);
        // A runtime without a server: nothing is probed or started.
        m_state->runtime = std::make_shared<llama::runtime::Runtime>(llama::runtime::RuntimeParts{
            std::make_shared<const models::store::ModelStore>(layout.models),
            core::unknown_machine(), std::nullopt, std::nullopt});
        m_app.manage(m_state);
        commands::CommandRegistry registry;
        register_bodies(registry);
        m_bridge = std::make_unique<commands::Bridge>(m_app, std::move(registry));
    }

    Answer call(const std::string& command, core::json::Json args = core::json::Json::object()) {
        auto box = std::make_shared<Box>();
        m_bridge->handle(commands::Request{command, std::move(args), "main",
                                           commands::Reply(std::make_unique<Responder>(box))});
        std::unique_lock lock(box->mutex);
        box->ready.wait(lock, [&] { return box->answer.has_value(); });
        return *box->answer;
    }

    // The result of a call that must succeed.
    core::json::Json ok(const std::string& command,
                        core::json::Json args = core::json::Json::object()) {
        auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }

    // The error record of a call that must fail with one.
    core::json::Json error(const std::string& command, core::json::Json args) {
        auto answer = call(command, std::move(args));
        EXPECT_FALSE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }

    // One event as the interface receives it.
    struct Event {
        std::string name;
        core::json::Json payload;
    };

    // Every event emitted so far, in order.
    std::vector<Event> events() const {
        std::lock_guard lock(m_events->mutex);
        return m_events->events;
    }

    // Waits (up to `limit`) until `done` holds for the events so far; returns
    // them either way.
    std::vector<Event> wait_events(const std::function<bool(const std::vector<Event>&)>& done,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_events->mutex);
        m_events->arrived.wait_for(lock, limit, [&] { return done(m_events->events); });
        return m_events->events;
    }

    // Gives the state a runtime whose server is the fake with `scenario`
    // (copied to `<scratch>/<folder>`) or the real one, on a 16 GiB machine,
    // with the tiny model installed as "tiny".
    llama::runtime::Runtime& use_server(const core::json::Json& scenario, bool real = false,
                                        const std::string& folder = "server") {
        const auto& models = m_state->layout.models;
        std::filesystem::create_directories(models);
        install_tiny_model(models, "tiny");
        llama::binary::BackendInfo backend{
            real ? test_support::llama_server().string()
                 : test_support::place_fake_llama_server(m_folder.path() / folder, scenario)
                       .string(),
            "llama.cpp b0"};
        m_state->runtime = std::make_shared<llama::runtime::Runtime>(
            llama::runtime::RuntimeParts{std::make_shared<const models::store::ModelStore>(models),
                                         core::test_machine(16), std::move(backend), std::nullopt});
        return *m_state->runtime;
    }

    state::AppState& app_state() { return *m_state; }
    const commands::AppHandle& app() const { return m_app; }
    storage::Storage& store() { return *m_state->storage; }
    const std::filesystem::path& scratch() const { return m_folder.path(); }

private:
    struct Box {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Answer> answer;
    };
    class Responder : public commands::Responder {
    public:
        explicit Responder(std::shared_ptr<Box> box) : m_box(std::move(box)) {}
        void resolve(std::string json) override { set(true, json); }
        void reject(std::string json) override { set(false, json); }

    private:
        void set(bool ok, const std::string& json) {
            std::lock_guard lock(m_box->mutex);
            m_box->answer = Answer{ok, core::json::Json::parse(json)};
            m_box->ready.notify_all();
        }
        std::shared_ptr<Box> m_box;
    };
    class RecordingSink : public commands::EventSink {
    public:
        void deliver(std::string_view name, std::string_view payload) noexcept override {
            std::lock_guard lock(mutex);
            events.push_back(Event{std::string(name), core::json::Json::parse(payload)});
            arrived.notify_all();
        }
        mutable std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Event> events;
    };

    ScratchDataFolder m_folder;
    std::shared_ptr<RecordingSink> m_events;
    commands::AppHandle m_app;
    std::shared_ptr<state::AppState> m_state;
    std::unique_ptr<commands::Bridge> m_bridge;
};

}  // namespace sorvanel::desktop::testing
