/*
 * Exercises the state that one plug-in run shares between its host calls: the gate a call passes
 * first, the recorder that runs it and the lock around the session. The gate records a call itself
 * only when it refuses it; for one that passes, the recorder adds the entry once the work has
 * returned or thrown. Time is handed in as a value, so deadlines are tested to the nanosecond
 * without waiting.
 */
#include "sorvanel/plugin_host/session_state.hpp"

#include "host_fixture.hpp"

#include "sorvanel/core/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using namespace sorvanel::plugin_host;
using namespace sorvanel::plugin_host::testing;
using sorvanel::core::CoreError;
using sorvanel::core::ErrorKind;
using sorvanel::plugins::Permission;
using std::chrono::seconds;

// Passes no services, since the gate and the recorder are tested here without them. The caller
// supplies now, from which the deadline is counted.
PluginSession session_with(std::vector<Permission> granted, Deadline now) {
    sorvanel::plugins::PermissionGrant grant;
    grant.granted = std::move(granted);
    return new_session("demo", grant, nullptr, kSessionLimits, now);
}

// Gives "passed" or the refusal's message. The kind is checked here for every caller: running out
// of time or budget is a PermissionDenied too, just like a missing permission.
std::string refusal(PluginSession& session, std::optional<Permission> permission, Deadline now) {
    try {
        gate_host_call(session, "sorvanel_storage_get", permission, now);
        return "passed";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::PermissionDenied);
        return e.message();
    }
}

TEST(PluginSession, StartsEmptyWithItsDeadlineTheWallClockAway) {
    const Deadline now = std::chrono::steady_clock::now();
    const PluginSession session = session_with({}, now);
    EXPECT_TRUE(session.host_calls.empty());
    EXPECT_FALSE(session.first_error);
    EXPECT_EQ(session.inference_calls, 0u);
    EXPECT_FALSE(session.used_mock_ai);
    EXPECT_EQ(session.deadline, now + seconds(120));
}

TEST(HostCallGate, ChecksDeadlineThenBudgetThenPermission) {
    const Deadline now = std::chrono::steady_clock::now();
    PluginSession session = session_with({Permission::StorageLocal}, now);

    // A granted or permission-free call passes and leaves the recording to its function.
    EXPECT_EQ(refusal(session, Permission::StorageLocal, now), "passed");
    EXPECT_EQ(refusal(session, std::nullopt, now), "passed");
    EXPECT_TRUE(session.host_calls.empty());

    // 63 earlier records: the 64th call still passes; with 64 the budget is used up,
    // and the budget is checked before the permission.
    session.host_calls.assign(63, allowed("sorvanel_log"));
    EXPECT_EQ(refusal(session, Permission::StorageLocal, now), "passed");
    session.host_calls.push_back(allowed("sorvanel_log"));
    // ClipboardRead was not granted either, so the budget message proves the order of the two
    // checks.
    EXPECT_EQ(refusal(session, Permission::ClipboardRead, now),
              "plugin demo exceeded its budget of 64 host calls");
    // The refused call is itself recorded, as throttled, and becomes the 65th record.
    EXPECT_EQ(session.host_calls.back(), throttled("sorvanel_storage_get"));

    // At exactly the deadline the call is refused, before the budget is looked at.
    PluginSession fresh = session_with({}, now);
    EXPECT_EQ(refusal(fresh, std::nullopt, fresh.deadline),
              "plugin demo ran past its 120 second limit");
    // One nanosecond earlier the same session still passes: the gate compares the time given and
    // keeps no memory of the refusal before. The call that passes adds no record, so the throttled
    // one stays alone.
    EXPECT_EQ(refusal(fresh, std::nullopt, fresh.deadline - std::chrono::nanoseconds(1)), "passed");
    EXPECT_EQ(fresh.host_calls, std::vector{throttled("sorvanel_storage_get")});
}

TEST(HostCallGate, RefusesAMissingPermissionWithItsNameAndOneWarning) {
    const Deadline now = std::chrono::steady_clock::now();
    // Scoped and network permissions open nothing here: only `granted` counts.
    PluginSession session = session_with({Permission::NetworkHosts, Permission::FsReadScoped}, now);
    session.grant.allowed_hosts = {"example.org"};
    // Has to exist before the gate is called in order to catch its warning.
    sorvanel::core::log::Capture capture;
    try {
        gate_host_call(session, "sorvanel_clipboard_read", Permission::ClipboardRead, now);
        FAIL() << "passed";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.display(),
                  "permission denied: plugin demo called sorvanel_clipboard_read without "
                  "ClipboardRead");
    }
    // A missing permission is recorded as denied along with the permission's name, unlike the
    // throttled entries for deadline and budget.
    EXPECT_EQ(session.host_calls,
              std::vector{denied("sorvanel_clipboard_read", Permission::ClipboardRead)});
    const auto warnings = capture.find("refused a host call the plugin has no permission for");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, sorvanel::core::log::Level::Warn);
    EXPECT_EQ(warnings[0].target, kSessionLogTarget);
    ASSERT_EQ(warnings[0].fields.size(), 3u);
    EXPECT_EQ(warnings[0].fields[2].value, "ClipboardRead");
}

TEST(HostCallRecorder, KeepsTheFirstFailureAndHandsResultsBack) {
    PluginSession session = session_with({}, std::chrono::steady_clock::now());
    EXPECT_EQ(record_host_call(session, "sorvanel_storage_get", [] { return 7; }), 7);
    // Both errors are recorded and thrown on to the caller. The session keeps the display text of
    // the first, and the second does not replace it; the records hold just the kind of error.
    for (const auto& error : {CoreError::invalid_input("first"), CoreError::storage("second")}) {
        EXPECT_THROW(record_host_call(session, "sorvanel_storage_set", [&] { throw error; }),
                     CoreError);
    }
    EXPECT_EQ(session.first_error, "invalid input: first");
    EXPECT_EQ(session.host_calls, (std::vector{allowed("sorvanel_storage_get"),
                                               failed("sorvanel_storage_set", "invalid_input"),
                                               failed("sorvanel_storage_set", "storage")}));
}

TEST(SharedSession, AHolderThatFailsPoisonsItForEveryLaterLocker) {
    const auto shared = share_session(session_with({}, std::chrono::steady_clock::now()));
    {
        auto lock = shared->lock();
        ASSERT_TRUE(lock);
        (*lock)->inference_calls = 1;
    }
    // A failure caught while the lock is held leaves it sound.
    {
        auto lock = shared->lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    // The lock taken here is a temporary and is released at the end of the statement, so the
    // thread below can get it.
    ASSERT_TRUE(shared->lock());
    // The lock is declared inside the try block, so the exception destroys it while unwinding, and
    // that is what poisons the session. In the block above, the exception was caught before the
    // lock went away. The catch also keeps the exception inside the thread, where escaping would
    // end the program, and join() makes sure that the poisoning has happened before the check.
    std::thread([&] {
        try {
            auto lock = shared->lock();
            (*lock)->inference_calls = 2;
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    }).join();
    EXPECT_FALSE(shared->lock());
    EXPECT_EQ(lock_poisoned().display(), "plugin error: session poisoned");
}

}  // namespace
