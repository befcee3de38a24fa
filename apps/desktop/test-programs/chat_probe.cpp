// A stand-in for the running program that a test can kill mid-answer: it
// opens the data folder given as its first argument the way the program
// does, serves the tiny model with the server given as its second, sends the
// third argument as a message to a new conversation through the command
// bridge, and prints each chat event on its own line as it arrives
// ("event <json>"). With "--hold" it never ends, so the test chooses the
// moment of the kill; otherwise it ends after the answer's last event.

#include "app/events.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "commands/bridge.hpp"
#include "commands/chat_commands.hpp"

#include "sorvanel/core/hardware.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/storage/conversations.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace desktop = sorvanel::desktop;
namespace commands = sorvanel::desktop::commands;
namespace runtime = sorvanel::llama::runtime;

namespace {

class PrintingSink : public commands::EventSink {
public:
    void deliver(std::string_view, std::string_view payload) noexcept override {
        std::printf("event %.*s\n", static_cast<int>(payload.size()), payload.data());
        std::fflush(stdout);
        if (payload.find("\"kind\":\"finished\"") != std::string_view::npos ||
            payload.find("\"kind\":\"failed\"") != std::string_view::npos) {
            std::lock_guard lock(mutex);
            over = true;
            ended.notify_all();
        }
    }
    std::mutex mutex;
    std::condition_variable ended;
    bool over = false;
};

class PrintingResponder : public commands::Responder {
public:
    void resolve(std::string json) override { std::printf("reply %s\n", json.c_str()); }
    void reject(std::string json) override { std::printf("refused %s\n", json.c_str()); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: chat-probe DATA SERVER MESSAGE [--hold]\n");
        return 2;
    }
    const bool hold = argc > 4 && std::strcmp(argv[4], "--hold") == 0;
    try {
        auto layout = desktop::paths::data_layout(argv[1]);
        desktop::paths::create_data_dirs(layout);
        auto store = sorvanel::storage::open(layout.database);
        auto rt = std::make_shared<runtime::Runtime>(runtime::RuntimeParts{
            std::make_shared<const sorvanel::models::store::ModelStore>(layout.models),
            sorvanel::core::test_machine(16),
            sorvanel::llama::binary::BackendInfo{argv[2], "llama.cpp b0"}, std::nullopt});
        auto state = std::make_shared<desktop::state::AppState>(
            desktop::state::new_app_state(layout, store, rt));
        runtime::load(*rt, "tiny", runtime::AcceptRisk::No);

        auto sink = std::make_shared<PrintingSink>();
        commands::AppHandle app(sink);
        app.manage(state);
        commands::CommandRegistry registry;
        commands::register_chat_commands(registry);
        commands::Bridge bridge(app, std::move(registry));

        const auto conversation = sorvanel::storage::create_conversation(*store, "New chat");
        sorvanel::core::json::Json args = {{"conversationId", conversation.id},
                                           {"content", argv[3]}};
        bridge.handle(commands::Request{"send_message", commands::Payload(std::move(args)), "main",
                                        commands::Reply(std::make_unique<PrintingResponder>())});
        std::unique_lock lock(sink->mutex);
        sink->ended.wait(lock, [&] { return sink->over && !hold; });
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    return 0;
}
