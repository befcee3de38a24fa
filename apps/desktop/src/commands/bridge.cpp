/*
 * Runs a named command's body and turns its outcome into the request's answer. dispatch_command
 * looks the name up, takes the request over and, by the entry's mode, runs it on the calling
 * thread or queues it on the pool. Both paths meet in run_and_answer, which resolves with the
 * body's JSON or rejects according to the exception caught. Pool jobs refer to registry entries by
 * reference, so the registry must stay unchanged while they run.
 */
#include "commands/bridge.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

namespace sorvanel::desktop::commands {

namespace {

using core::json::Json;

constexpr std::string_view kLogTarget = "sorvanel_desktop::commands";

enum class Placement { Immediate, Background };

// The command name goes to the log only. The answer carries the description, so "x" from a
// background body becomes "a background task ended unexpectedly: x", wrapped as a CoreError to
// share the shape of ordinary failures.
Json abnormal_end(std::string_view command, std::string_view description, Placement placement) {
    core::log::error(kLogTarget, "command ended unexpectedly",
                     {{"command", command}, {"error", description}});
    auto text = placement == Placement::Background
                    ? fmt::format("a background task ended unexpectedly: {}", description)
                    : fmt::format("a command ended unexpectedly: {}", description);
    return serialize_command_error(
        core::to_command_error(core::CoreError::runtime(std::move(text))));
}

// Runs one body and answers the request. This is the one place where a
// body's failure becomes the answer the interface sees.
void run_and_answer(Request& request, const CommandRegistry::Entry& entry, const AppHandle& app,
                    Placement placement) {
    // Handlers are tried in order, so the two expected kinds stand ahead of std::exception; behind
    // it, a type derived from it would lose its own form of answer.
    try {
        Call call(request.command, entry.mode, app, request.payload);
        auto result = entry.body(call);
        request.reply.resolve(result);
    } catch (const ArgumentRefusal& refusal) {
        request.reply.reject(Json(refusal.text()));
    } catch (const core::CoreError& error) {
        request.reply.reject(serialize_command_error(core::to_command_error(error)));
    } catch (const std::exception& error) {
        request.reply.reject(abnormal_end(request.command, error.what(), placement));
    } catch (...) {
        request.reply.reject(abnormal_end(request.command, "unknown exception", placement));
    }
}

}  // namespace

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

Bridge::Bridge(AppHandle app, CommandRegistry registry, WorkerPool::Options pool_options)
    : m_app(std::move(app)), m_registry(std::move(registry)), m_pool(std::move(pool_options)) {}

bool Bridge::dispatch_command(Request&& request) {
    const auto* entry = m_registry.find(request.command);
    // Returning before any move is what leaves the request usable for the caller.
    if (!entry) {
        return false;
    }
    if (entry->mode == CommandMode::Immediate) {
        Request owned = std::move(request);
        run_immediate(owned, *entry);
    } else {
        run_blocking(std::move(request), *entry);
    }
    return true;
}

void Bridge::handle(Request request) {
    if (!m_registry.find(request.command)) {
        request.reply.reject(Json(not_found_text(request.command)));
        return;
    }
    dispatch_command(std::move(request));
}

void Bridge::run_immediate(Request& request, const CommandRegistry::Entry& entry) {
    run_and_answer(request, entry, m_app, Placement::Immediate);
}

void Bridge::run_blocking(Request&& request, const CommandRegistry::Entry& entry) {
    // The job owns the request; nothing here keeps or awaits it.
    auto owned = std::make_shared<Request>(std::move(request));
    try {
        // The request is shared with the job rather than moved into it, so that its reply can
        // still be rejected below when submit throws.
        m_pool.submit([owned, &entry, app = m_app] {
            run_and_answer(*owned, entry, app, Placement::Background);
        });
    } catch (const std::system_error& error) {
        owned->reply.reject(abnormal_end(owned->command, error.what(), Placement::Background));
    }
}

}  // namespace sorvanel::desktop::commands
