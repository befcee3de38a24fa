#pragma once

// The one way the program starts a thread: every thread carries a name (in
// `top`, debuggers and crash reports), and nothing escaping its body ends the
// process; it is logged under the thread's full name instead.

#include <string>
#include <string_view>
#include <thread>

namespace sorvanel::platform {

// Names the calling thread. Linux keeps at most 15 bytes of a thread name, so
// the name is cut to fit (never inside a UTF-8 sequence); logs keep the full name.
void name_this_thread(std::string_view name);

// The part of `name` the system keeps: at most 15 bytes, ending on a
// character boundary.
std::string_view os_thread_name(std::string_view name);

namespace detail {
// Logs the exception in flight (called inside a catch block).
void log_escaped(const std::string& name) noexcept;
}  // namespace detail

// Starts `body` on a new thread named `name` and answers it for joining.
// What `body` throws is caught and logged under the full name. Throws
// std::system_error when no thread can be started.
template <class Body>
std::thread start_thread(std::string name, Body&& body) {
    return std::thread([name = std::move(name), body = std::forward<Body>(body)]() mutable {
        name_this_thread(name);
        try {
            body();
        } catch (...) {
            detail::log_escaped(name);
        }
    });
}

// The same for a thread nobody joins: `body` must own what it touches.
template <class Body>
void start_detached(std::string name, Body&& body) {
    start_thread(std::move(name), std::forward<Body>(body)).detach();
}

}  // namespace sorvanel::platform
