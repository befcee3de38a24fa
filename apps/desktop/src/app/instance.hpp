#pragma once

// One running copy per data folder. The first copy holds an exclusive lock on
// `instance.lock` and listens on a loopback port written to `instance.port`
// with a fresh token; a second copy finds the lock taken, asks the first one
// over loopback to show its window, and ends. Only someone who can read the
// data folder knows the token.

#include "sorvanel/platform/file.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sorvanel::desktop::instance {

inline constexpr const char* kLogTarget = "sorvanel_desktop::instance";

// What a first copy keeps. The lock lasts as long as this object.
class Guard {
public:
    Guard(std::string token, platform::Fd lock_fd, platform::Fd listener_fd);

    const std::string& token() const { return m_token; }
    bool has_listener() const { return m_listener_fd.valid(); }
    // Hands the listener to whoever serves it; the guard keeps the lock.
    int take_listener();

private:
    std::string m_token;
    platform::Fd m_lock_fd;
    platform::Fd m_listener_fd;
};

struct CheckResult {
    enum class Outcome {
        AnotherCopy,  // the caller ends with status 0
        FirstCopy,    // `guard` holds the lock
        Unchecked,    // the check could not be made; start anyway
    };
    Outcome outcome = Outcome::Unchecked;
    bool shown = false;  // AnotherCopy: the first copy answered "ok"
    std::optional<Guard> guard;
};

// The check at start-up, for the given data folder (none: it could not be
// resolved). Logs its outcome as the program expects.
CheckResult check_single_copy(const std::optional<std::filesystem::path>& data_dir);

// 32 lower-case hex digits: two keyed SipHash-1-3 values of the time and
// the process id, under two random keys.
std::string make_token();

// Serves one connection: reads the request line (within 2 s in all, at most
// 256 bytes), answers "ok" and calls `show` when it is "show <token>".
// Returns whether it matched.
bool serve_connection(int fd, const std::string& token, const std::function<void()>& show);

// The accept loop of the thread "sorvanel-instance"; never returns.
[[noreturn]] void serve_show_requests(int listener_fd, const std::string& token,
                                      const std::function<void()>& show);

// SipHash-1-3 of `data` under a 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size);

}  // namespace sorvanel::desktop::instance
