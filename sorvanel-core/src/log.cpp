/*
 * Keeps one process-wide logging state behind a mutex and hands each event to all registered
 * Captures, then to the sink. With no sink, events at Warn or above go to standard error. write
 * never asks enabled, so callers that want filtering must ask first. The formatting functions turn
 * control characters in messages and field values into blanks.
 */
#include "sorvanel/core/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace sorvanel::core::log {
namespace {

// The mutex guards all the other members. `captures` doesn't own its pointers; each Capture adds
// and removes itself.
struct Registry {
    std::mutex mutex;
    Sink sink;
    EnabledFn enabled;
    std::vector<Capture*> captures;
    bool installed = false;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: threads may log during exit
    return *r;
}

}  // namespace

// Works on bytes so that it needs valid UTF-8 no more than the text it
// guards does: C0 controls and DEL are single bytes, C1 controls are
// C2 80..C2 9F and the line and paragraph separators are E2 80 A8/A9. Each
// becomes one blank.
std::string one_line(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        // Past the end this gives 0, which matches none of the ranges below, so a sequence cut off
        // at the end is copied unchanged.
        const auto next = [&](std::size_t k) {
            return i + k < value.size() ? static_cast<unsigned char>(value[i + k]) : 0;
        };
        if (c < 0x20 || c == 0x7f) {
            out.push_back(' ');
        } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            out.push_back(' ');
            // Skips the second byte of the pair; the loop's own increment passes the first.
            i += 1;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            out.push_back(' ');
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

Field::Field(std::string_view n, double v) : name(n), value(fmt::format("{}", v)) {}

Field Field::raw(std::string_view n, std::string_view v) {
    Field f;
    f.name = n;
    f.value = v;
    return f;
}

// An empty sink brings back the standard error fallback. `installed` is left alone, so a later
// install can still succeed and replace this sink.
void set_sink(Sink sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sink = std::move(sink);
}

void set_enabled(EnabledFn fn) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.enabled = std::move(fn);
}

bool enabled(Level level, std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A live Capture turns on every level and target, so that code asking first still produces the
    // events it is there to collect.
    if (!r.captures.empty()) return true;
    // Runs with the mutex held, so the function must not call back into functions here that take
    // the lock; it would deadlock.
    if (r.enabled) return r.enabled(level, target);
    return level >= Level::Warn;
}

// The first call wins; later ones return false and leave the sink and filter as they are.
bool install(Sink sink, EnabledFn enabled) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed) return false;
    r.installed = true;
    r.sink = std::move(sink);
    r.enabled = std::move(enabled);
    return true;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    write(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

void write(const Event& event) {
    auto& r = registry();
    Sink sink;
    {
        std::lock_guard lock(r.mutex);
        for (Capture* c : r.captures) {
            // Locks are taken registry first, then capture; keep that order. Holding the registry
            // lock also stops a Capture from unregistering halfway through.
            std::lock_guard clock(c->m_mutex);
            c->m_events.push_back(event);
        }
        // The copy is called after the lock is released, so a sink may log without deadlocking.
        // Several threads can be in the sink at once.
        sink = r.sink;
    }
    if (sink) {
        sink(event);
    } else if (event.level >= Level::Warn) {
        std::string line = format_line(event);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

std::string format_line(const Event& event) {
    return fmt::format("{:>5} {}", level_name(event.level), format_body(event));
}

// Gives text such as `net: started port=80 name="a\"b"`. Quotes and backslashes are escaped only
// in quoted values, so the closing quote can be recognised.
std::string format_body(const Event& event) {
    std::string out = fmt::format("{}: {}", event.target, one_line(event.message));
    for (const Field& f : event.fields) {
        out.push_back(' ');
        out.append(f.name);
        out.push_back('=');
        if (f.quoted) {
            out.push_back('"');
            for (char c : one_line(f.value)) {
                if (c == '"' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            out.push_back('"');
        } else {
            out.append(one_line(f.value));
        }
    }
    return out;
}

Capture::Capture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Stores this object's address, so it must stay in place until the destructor removes it.
    r.captures.push_back(this);
}

Capture::~Capture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<Event> Capture::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// Compares with the message as it was logged, before one_line changes it, and needs the whole text
// to match.
std::vector<Event> Capture::find(std::string_view message) const {
    std::lock_guard lock(m_mutex);
    std::vector<Event> out;
    for (const auto& e : m_events)
        if (e.message == message) out.push_back(e);
    return out;
}

std::size_t Capture::count(Level level, std::string_view message) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_events.begin(), m_events.end(),
                      [&](const Event& e) { return e.level == level && e.message == message; }));
}

}  // namespace sorvanel::core::log
