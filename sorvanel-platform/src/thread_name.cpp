/*
 * Gives operating system threads their names and logs exceptions that escape a thread.
 */
#include "sorvanel/platform/thread_name.hpp"

#include "sorvanel/core/log.hpp"

#include <exception>
#include <string>

#include <pthread.h>

namespace sorvanel::platform {
namespace {

constexpr std::string_view kLogTarget = "sorvanel_platform::thread";
constexpr std::size_t kOsNameBytes = 15;

}  // namespace

// If the cut would split a UTF-8 character, it moves back to that character's start. Fourteen
// ASCII letters and "é" make 16 bytes; byte 15 is a continuation byte, so 14 bytes remain.
std::string_view os_thread_name(std::string_view name) {
    std::size_t n = name.size() < kOsNameBytes ? name.size() : kOsNameBytes;
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

void name_this_thread(std::string_view name) {
    // Copied because a string_view need not end in the zero byte that pthread_setname_np requires.
    const std::string cut(os_thread_name(name));
    pthread_setname_np(pthread_self(), cut.c_str());
}

namespace detail {

// Logged rather than left to std::terminate, which would take every window
// and child program with it.
void log_escaped(const std::string& name) noexcept {
    // Rethrows the exception being handled, so this must be called from inside a catch block.
    try {
        throw;
    } catch (const std::exception& error) {
        core::log::error(kLogTarget, "a thread ended with an error",
                         {{"thread", name}, {"error", error.what()}});
    } catch (...) {
        core::log::error(kLogTarget, "a thread ended with an unknown error", {{"thread", name}});
    }
}

}  // namespace detail

}  // namespace sorvanel::platform
