#include "app/events.hpp"

#include "sorvanel/core/log.hpp"

#include <array>
#include <string>

namespace sorvanel::desktop::commands {

namespace {

constexpr std::string_view kLogTarget = "sorvanel_desktop::events";

constexpr std::array kEvents{
    EventName::Chat,        EventName::DocumentTask,   EventName::ModelDownload,
    EventName::ModelImport, EventName::SpeechDownload, EventName::AgentProgress,
};

}  // namespace

std::string_view event_name(EventName event) {
    switch (event) {
        case EventName::Chat:
            return "ai://chat";
        case EventName::DocumentTask:
            return "documents://task";
        case EventName::ModelDownload:
            return "models://download";
        case EventName::ModelImport:
            return "models://import";
        case EventName::SpeechDownload:
            return "speech-download";
        case EventName::AgentProgress:
            return "agent-progress";
    }
    return "";
}

std::span<const EventName> all_events() { return kEvents; }

EventEmitter::EventEmitter(std::shared_ptr<EventSink> sink) : m_sink(std::move(sink)) {}

void EventEmitter::emit(EventName event, const core::json::Json& payload) const noexcept {
    try {
        // Written before the lock is taken so that a large payload never
        // holds up other emitters. A stray byte that is not UTF-8 (a token
        // cut inside a character) is replaced rather than losing the event.
        auto text = core::json::dump_compact(payload);
        std::lock_guard lock(m_order_mutex);
        if (m_sink) {
            m_sink->deliver(event_name(event), text);
        }
    } catch (const std::exception& error) {
        core::log::warn(kLogTarget, "could not send an event",
                        {{"event", event_name(event)}, {"error", error.what()}});
    }
}

}  // namespace sorvanel::desktop::commands
