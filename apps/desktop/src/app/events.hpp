#pragma once

// The six events the backend pushes to the interface, and the sink that
// carries them to a transport (the window, the command line, a test).
// Emitters run on any thread; the emitter hands events to the sink one at a
// time under its own lock, so the sink sees them in one order that keeps
// every emitting thread's own order.

#include "sorvanel/core/json.hpp"

#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace sorvanel::desktop::commands {

enum class EventName {
    Chat,            // "ai://chat"
    DocumentTask,    // "documents://task"
    ModelDownload,   // "models://download"
    ModelImport,     // "models://import"
    SpeechDownload,  // "speech-download"
    AgentProgress,   // "agent-progress"
};

std::string_view event_name(EventName event);
std::span<const EventName> all_events();

class EventSink {
public:
    virtual ~EventSink() = default;
    // Called with the emitter's lock held, one event at a time, in emission
    // order. It must return quickly (queue the event, post it to the UI
    // thread) and must not emit in turn. `payload_json` is compact JSON. A
    // sink that cannot take the event throws; the emitter logs it.
    virtual void deliver(std::string_view event, std::string_view payload_json) = 0;
};

class EventEmitter {
public:
    explicit EventEmitter(std::shared_ptr<EventSink> sink);

    // Any thread. Never fails: an event that cannot be written or handed
    // over is logged and dropped (the interface misses one step, the work
    // that emitted it goes on).
    void emit(EventName event, const core::json::Json& payload) const noexcept;

private:
    std::shared_ptr<EventSink> m_sink;
    mutable std::mutex m_order_mutex;  // serialises deliveries to m_sink
};

}  // namespace sorvanel::desktop::commands
