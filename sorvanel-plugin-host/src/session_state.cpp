/*
 * Holds the state of one plug-in run and decides whether a host call may go ahead. A session gets
 * its deadline when it is built, and SharedSession then guards it with a mutex and refuses further
 * use after an exception has crossed a held lock. gate_host_call records a refusal and throws, but
 * adds nothing when it lets a call pass. The caller must then report the result through
 * record_host_success or record_host_failure, because the budget is counted from those records.
 */
#include "sorvanel/plugin_host/session_state.hpp"

#include "sorvanel/core/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace sorvanel::plugin_host {

namespace log = core::log;

PluginSession new_session(std::string plugin_id, plugins::PermissionGrant grant,
                          std::shared_ptr<PluginHostServices> services, const SessionLimits& limits,
                          Deadline now) {
    PluginSession session;
    session.plugin_id = std::move(plugin_id);
    session.grant = std::move(grant);
    session.limits = limits;
    session.deadline = now + std::chrono::duration_cast<Deadline::duration>(limits.wall_clock);
    session.services = std::move(services);
    return session;
}

SharedSession::Lock::Lock(SharedSession& owner, std::unique_lock<std::mutex> guard)
    : m_owner(&owner), m_guard(std::move(guard)), m_exceptions(std::uncaught_exceptions()) {}

// Poisons the session only if a new exception is unwinding through this lock. Comparing counts
// matters: a lock taken during other unwinding starts at 1 and ends at 1, which is no failure,
// while 0 to 1 is. A moved-from lock owns no mutex and is skipped. The flag is written before
// m_guard is destroyed, so the mutex still covers it.
SharedSession::Lock::~Lock() {
    if (m_guard.owns_lock() && std::uncaught_exceptions() > m_exceptions)
        m_owner->m_poisoned = true;
}

// Returns nullopt once poisoned, so callers must test the result before using the session.
std::optional<SharedSession::Lock> SharedSession::lock() {
    std::unique_lock guard(m_mutex);
    if (m_poisoned) return std::nullopt;
    return Lock(*this, std::move(guard));
}

std::shared_ptr<SharedSession> share_session(PluginSession session) {
    return std::make_shared<SharedSession>(std::move(session));
}

core::CoreError lock_poisoned() { return core::CoreError::plugin(std::string(kSessionPoisoned)); }

void gate_host_call(PluginSession& session, std::string_view function,
                    std::optional<plugins::Permission> permission, Deadline now) {
    const auto refuse = [&](HostCallRecord record, std::string message) {
        session.host_calls.push_back(std::move(record));
        throw core::CoreError::permission_denied(std::move(message));
    };
    // The deadline itself already counts as past.
    if (now >= session.deadline) {
        refuse(
            {std::string(function), HostCallOutcome::Throttled, std::nullopt, {}},
            fmt::format("plugin {} ran past its {} second limit", session.plugin_id,
                        std::chrono::duration_cast<std::chrono::seconds>(session.limits.wall_clock)
                            .count()));
    }
    // Refused and failed calls count too. With a limit of 64, the call that finds 64 records is
    // refused, and that refusal becomes record 65.
    if (session.host_calls.size() >= session.limits.max_host_calls) {
        refuse({std::string(function), HostCallOutcome::Throttled, std::nullopt, {}},
               fmt::format("plugin {} exceeded its budget of {} host calls", session.plugin_id,
                           session.limits.max_host_calls));
    }
    // A function that needs no permission is still held to the deadline and the budget above.
    if (!permission) return;
    const auto& granted = session.grant.granted;
    if (std::find(granted.begin(), granted.end(), *permission) != granted.end()) return;
    const std::string_view name = plugins::permission_name(*permission);
    log::warn(kSessionLogTarget, "refused a host call the plugin has no permission for",
              {{"plugin", session.plugin_id}, {"function", function}, {"permission", name}});
    refuse({std::string(function), HostCallOutcome::Denied, *permission, {}},
           fmt::format("plugin {} called {} without {}", session.plugin_id, function, name));
}

void record_host_success(PluginSession& session, std::string_view function) {
    session.host_calls.push_back(
        {std::string(function), HostCallOutcome::Allowed, std::nullopt, {}});
}

void record_host_failure(PluginSession& session, std::string_view function,
                         const core::CoreError& error) {
    // Later failures leave the first error in place.
    if (!session.first_error) session.first_error = error.display();
    session.host_calls.push_back({std::string(function), HostCallOutcome::Failed, std::nullopt,
                                  std::string(core::error_code(error))});
}

std::string_view outcome_word(HostCallOutcome outcome) {
    switch (outcome) {
        case HostCallOutcome::Allowed:
            return "allowed";
        case HostCallOutcome::Denied:
            return "denied";
        case HostCallOutcome::Failed:
            return "failed";
        case HostCallOutcome::Throttled:
            return "throttled";
    }
    // Reached only by a value outside the enumeration.
    return "failed";
}

}  // namespace sorvanel::plugin_host
