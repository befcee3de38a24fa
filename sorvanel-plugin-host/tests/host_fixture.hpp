#pragma once

// Stand-ins for what surrounds the host functions: the application's host
// services (storage in a map, a clipboard text, a log list), each call noted
// so a test can see what reached the services, and a session whose host
// calls are answered as a worker's are.

#include "sorvanel/core/error.hpp"
#include "sorvanel/plugin_host/host_functions.hpp"
#include "sorvanel/plugin_host/services.hpp"
#include "sorvanel/plugin_host/session_state.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvanel::plugin_host::testing {

class FakeServices : public PluginHostServices {
public:
    core::chat::InferAnswer infer(const std::string& id,
                                  const core::chat::InferRequest& request) override {
        return infer_before_deadline(id, request, Deadline::max());
    }
    core::chat::InferAnswer infer_before_deadline(const std::string&,
                                                  const core::chat::InferRequest& request,
                                                  Deadline deadline) override {
        infer_requests.push_back(request);
        infer_deadline = deadline;
        if (infer_error) throw *infer_error;
        return answer;
    }
    std::optional<std::uint64_t> storage_usage(const std::string& id) override {
        if (usage_unknown) return std::nullopt;
        std::uint64_t used = 0;
        for (const auto& [k, v] : stored)
            if (k.first == id) used += k.second.size() + v.size();
        return used + extra_usage;
    }
    std::optional<std::string> storage_get(const std::string& id, const std::string& key) override {
        const auto it = stored.find({id, key});
        if (it == stored.end()) return std::nullopt;
        return it->second;
    }
    void storage_set(const std::string& id, const std::string& key,
                     const std::string& value) override {
        if (storage_error) throw *storage_error;
        stored[{id, key}] = value;
    }
    std::string clipboard_read(const std::string&) override {
        if (clipboard_error) throw *clipboard_error;
        return clipboard;
    }
    void clipboard_write(const std::string&, const std::string& text) override {
        if (clipboard_error) throw *clipboard_error;
        clipboard = text;
    }
    void log(const std::string& id, PluginLogLevel level,
             const std::string& message) noexcept override {
        logged.push_back({id, level, message});
    }

    struct Logged {
        std::string id;
        PluginLogLevel level;
        std::string message;
        bool operator==(const Logged&) const = default;
    };

    core::chat::InferAnswer answer{"hi", core::StopReason::EndOfTurn, false};
    std::optional<core::CoreError> infer_error;
    std::vector<core::chat::InferRequest> infer_requests;
    std::optional<Deadline> infer_deadline;
    std::map<std::pair<std::string, std::string>, std::string> stored;
    std::uint64_t extra_usage = 0;  // bytes the plug-in holds beyond `stored`
    bool usage_unknown = false;
    std::optional<core::CoreError> storage_error;
    std::string clipboard;
    std::optional<core::CoreError> clipboard_error;
    std::vector<Logged> logged;
};

// The host function's index in kHostFunctions, as a worker sends it.
inline std::size_t host_function_index(std::string_view name) {
    for (std::size_t i = 0; i < kHostFunctions.size(); ++i)
        if (kHostFunctions[i].name == name) return i;
    throw std::invalid_argument("no host function named " + std::string(name));
}

// A session for the plug-in "demo" with `granted` and the fake services,
// whose host functions are called by name with a request block's text.
struct HostBench {
    explicit HostBench(std::vector<plugins::Permission> granted = {}) {
        services = std::make_shared<FakeServices>();
        plugins::PermissionGrant grant;
        grant.granted = std::move(granted);
        session = share_session(new_session("demo", grant, services, kSessionLimits));
    }

    // The answer's text (empty when the function hands back no block), or
    // the failure text.
    struct Outcome {
        std::optional<std::string> answer;
        std::optional<std::string> error;
    };
    Outcome call(std::string_view name, std::string_view request) {
        HostCallReply reply = answer_host_call(*session, host_function_index(name), request);
        if (reply.error) return {std::nullopt, std::move(reply.error)};
        return {std::move(reply.answer), std::nullopt};
    }
    template <class F>
    auto with_session(F&& f) {
        auto lock = session->lock();
        return f(**lock);
    }
    std::vector<HostCallRecord> records() {
        return with_session([](PluginSession& s) { return s.host_calls; });
    }

    std::shared_ptr<FakeServices> services;
    std::shared_ptr<SharedSession> session;
};

inline HostCallRecord allowed(std::string f) {
    return {std::move(f), HostCallOutcome::Allowed, std::nullopt, {}};
}
inline HostCallRecord throttled(std::string f) {
    return {std::move(f), HostCallOutcome::Throttled, std::nullopt, {}};
}
inline HostCallRecord failed(std::string f, std::string code) {
    return {std::move(f), HostCallOutcome::Failed, std::nullopt, std::move(code)};
}
inline HostCallRecord denied(std::string f, plugins::Permission p) {
    return {std::move(f), HostCallOutcome::Denied, p, {}};
}

}  // namespace sorvanel::plugin_host::testing
