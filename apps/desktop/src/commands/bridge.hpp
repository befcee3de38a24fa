#pragma once

// The single dispatcher between a transport and the command bodies. It
// matches the name, runs an immediate command on the calling thread or hands
// a background command to its worker pool, and answers each accepted request
// exactly once: the result's JSON, the `CommandError` object of a failed
// body, or a plain string for refused arguments. It keeps nothing between
// requests.

#include "app/app_handle.hpp"
#include "commands/registry.hpp"
#include "commands/request.hpp"
#include "commands/worker_pool.hpp"

#include <string>
#include <string_view>

namespace sorvanel::desktop::commands {

// "Command {name} not found": the answer to a name that is not a command.
std::string not_found_text(std::string_view command);

class Bridge {
public:
    Bridge(AppHandle app, CommandRegistry registry, WorkerPool::Options pool_options = {});
    // Waits for running background commands to answer.
    ~Bridge() = default;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Transport's delivering thread. Returns true when the name is a command
    // with a body; the bridge then owns the request (moved from) and answers
    // it, at once or later from a worker. Returns false otherwise and leaves
    // the request untouched for the transport to answer.
    bool dispatch_command(Request&& request);

    // `dispatch_command`, answering an unknown name with `not_found_text`.
    void handle(Request request);

    const AppHandle& app() const { return m_app; }

private:
    void run_immediate(Request& request, const CommandRegistry::Entry& entry);
    void run_blocking(Request&& request, const CommandRegistry::Entry& entry);

    AppHandle m_app;
    CommandRegistry m_registry;
    // Declared last: workers still running bodies from the registry are
    // joined before the registry goes.
    WorkerPool m_pool;
};

}  // namespace sorvanel::desktop::commands
