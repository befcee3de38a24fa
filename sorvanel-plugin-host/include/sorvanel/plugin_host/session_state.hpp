#pragma once

// The state of one capability run: which plug-in runs, what it was granted,
// its limits and deadline, and a record of every host call it made. The run
// and the six host functions share it behind one mutex; every host call
// passes the gate before it does any work, and the recorder notes how a call
// that passed ended, so the run can word its error from the records.

#include "sorvanel/core/error.hpp"
#include "sorvanel/plugin_host/services.hpp"
#include "sorvanel/plugin_host/session.hpp"
#include "sorvanel/plugins/registry.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugin_host {

inline constexpr const char* kSessionLogTarget = "sorvanel_plugin_host::session";

struct PluginSession {
    std::string plugin_id;
    plugins::PermissionGrant grant;  // only `granted` is consulted
    std::vector<HostCallRecord> host_calls;
    // The display text of the first host call that passed the gate and failed.
    std::optional<std::string> first_error;
    SessionLimits limits;
    Deadline deadline;
    std::shared_ptr<PluginHostServices> services;
    std::uint64_t inference_calls = 0;
    bool used_mock_ai = false;
};

// A fresh session whose deadline is `now` plus the limits' wall clock.
PluginSession new_session(std::string plugin_id, plugins::PermissionGrant grant,
                          std::shared_ptr<PluginHostServices> services, const SessionLimits& limits,
                          Deadline now = std::chrono::steady_clock::now());

// The session behind its mutex. A holder that leaves by an exception poisons
// it: the record may be half-changed, so every later locker is refused.
class SharedSession {
public:
    explicit SharedSession(PluginSession session) : m_session(std::move(session)) {}
    SharedSession(const SharedSession&) = delete;
    SharedSession& operator=(const SharedSession&) = delete;

    class Lock {
    public:
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock();
        PluginSession& operator*() const { return m_owner->m_session; }
        PluginSession* operator->() const { return &m_owner->m_session; }

    private:
        friend class SharedSession;
        Lock(SharedSession& owner, std::unique_lock<std::mutex> guard);
        SharedSession* m_owner;
        std::unique_lock<std::mutex> m_guard;
        int m_exceptions;  // uncaught exceptions when the lock was taken
    };

    // Any thread. Nullopt when the session is poisoned.
    std::optional<Lock> lock();

private:
    std::mutex m_mutex;
    PluginSession m_session;  // guarded by m_mutex
    bool m_poisoned = false;  // guarded by m_mutex
};

std::shared_ptr<SharedSession> share_session(PluginSession session);

// The text a host function fails with when it finds the session poisoned.
inline constexpr std::string_view kSessionPoisoned = "session poisoned";
// The run's own error for a poisoned session: Plugin "session poisoned".
core::CoreError lock_poisoned();

// The gate every host call passes before its work: the deadline, then the
// host-call budget, then the permission (none for `sorvanel_log`). A refusal
// is recorded (Throttled or Denied) and thrown as PermissionDenied.
void gate_host_call(PluginSession& session, std::string_view function,
                    std::optional<plugins::Permission> permission,
                    Deadline now = std::chrono::steady_clock::now());

// The recorder, for a call that passed the gate: Allowed, or Failed with the
// error's code (the first failure's display text is kept as `first_error`).
void record_host_success(PluginSession& session, std::string_view function);
void record_host_failure(PluginSession& session, std::string_view function,
                         const core::CoreError& error);

// Runs `work`, records its outcome and hands back its value or rethrows.
template <class Work>
auto record_host_call(PluginSession& session, std::string_view function, Work&& work)
    -> decltype(work()) {
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            record_host_success(session, function);
        } else {
            auto value = work();
            record_host_success(session, function);
            return value;
        }
    } catch (const core::CoreError& e) {
        record_host_failure(session, function, e);
        throw;
    }
}

// "allowed", "denied", "failed", "throttled"
std::string_view outcome_word(HostCallOutcome outcome);

}  // namespace sorvanel::plugin_host
