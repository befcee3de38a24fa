#pragma once

// Structured log events: a level, a target (the module path, for example
// "sorvanel_llama::server"), a short lower-case message and named fields that
// carry values, never prose. Libraries only emit events; the program decides
// at start-up where they go and which pass (see `install`; the outputs and
// their directive filters are the desktop program's `logfile`).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sorvanel::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };
std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
    std::string name;
    std::string value;
    bool quoted = false;  // a text value (written in quotes), not a number or list

    Field(std::string_view n, std::string_view v) : name(n), value(v), quoted(true) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v), quoted(true) {}
    Field(std::string_view n, const char* v) : name(n), value(v), quoted(true) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, double v);
    // A value written as is (a list such as "[12, 40]").
    static Field raw(std::string_view n, std::string_view v);

private:
    Field() = default;
};

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

using Sink = std::function<void(const Event&)>;

// Replaces where events go. Until a sink is set, WARN and ERROR events are
// written to standard error so nothing is lost before logging is set up.
void set_sink(Sink sink);

// Whether any output would take an event of this level and target; lets
// callers skip building expensive fields.
using EnabledFn = std::function<bool(Level, std::string_view target)>;
void set_enabled(EnabledFn fn);
bool enabled(Level level, std::string_view target);

// Installs the process-wide outputs once: the first call sets the sink and
// the enabled test and answers true; every later call changes nothing and
// answers false, so a second set-up can never replace the first.
bool install(Sink sink, EnabledFn enabled);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void write(const Event& event);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Error, t, m, f);
}

// Collects every event written while it lives, whatever the filters say, so
// tests can check what was logged. Captures nest; each sees every event.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Event> events() const;
    // Events with this message (and level, when given).
    std::vector<Event> find(std::string_view message) const;
    std::size_t count(Level level, std::string_view message) const;

private:
    friend void write(const Event& event);
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

// `text` with line breaks and control characters (C0, DEL, C1 and the
// Unicode line and paragraph separators) replaced by blanks, so that outside
// text can never forge a line of a log.
std::string one_line(std::string_view text);

// One line of text for an event: "LEVEL target: message field=value ...".
// The message and field values have line breaks and control characters
// (C0, DEL, C1 and the Unicode line and paragraph separators) replaced by
// blanks so that outside text can never forge a log line.
std::string format_line(const Event& event);
// The same line without the level: "target: message field=value ...".
std::string format_body(const Event& event);

}  // namespace sorvanel::core::log
