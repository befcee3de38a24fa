/*
 * Reports a slow model load by polling the runtime from a thread of its own. The constructor
 * starts that thread, watch() keeps the timing in its locals, and the destructor raises the stop
 * flag, wakes the thread and joins it, so the stream must stay open until destruction ends.
 */
#include "cli/load_progress.hpp"

#include "cli/console_text.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <variant>

namespace sorvanel::desktop::cli {

namespace rt = llama::runtime;

namespace {

// How often the watcher looks at the runtime; a load is noticed within it.
constexpr std::chrono::milliseconds kLook{200};

}  // namespace

LoadProgress::LoadProgress(std::shared_ptr<rt::Runtime> runtime, std::FILE* err,
                           std::chrono::milliseconds every)
    : m_runtime(std::move(runtime)), m_err(err), m_every(every) {
    try {
        m_thread = platform::start_thread("sorvanel-load-progress", [this] { watch(); });
    } catch (const std::system_error& e) {
        // The run goes on without progress lines.
        core::log::warn("sorvanel_desktop::cli", "could not start the load progress",
                        {{"error", e.what()}});
    }
}

LoadProgress::~LoadProgress() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the watcher's
        // test of m_stop and its sleep.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // Not joinable when the constructor could not start the thread.
    if (m_thread.joinable()) m_thread.join();
}

void LoadProgress::watch() {
    using Clock = std::chrono::steady_clock;
    std::string loading;  // the model whose load is being timed
    Clock::time_point since;
    Clock::time_point next;
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_for(lock, kLook, [this] { return m_stop; })) {
        const auto status = m_runtime->read_status();
        const auto* load = std::get_if<rt::status::Loading>(&status);
        if (load == nullptr) {
            loading.clear();
            continue;
        }
        const auto now = Clock::now();
        // A different model id restarts the clock, so its seconds count from when this thread
        // first saw it.
        if (loading != load->model_id) {
            loading = load->model_id;
            since = now;
            next = now + m_every;
            continue;
        }
        if (now < next) continue;
        // Steps from the schedule, not from now, so late looks do not add up: 5 s, 10 s, 15 s.
        next += m_every;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
        const std::string line = fmt::format("still loading {} ({} s)\n", shown(loading), seconds);
        ::flockfile(m_err);
        std::fwrite(line.data(), 1, line.size(), m_err);
        std::fflush(m_err);
        ::funlockfile(m_err);
    }
}

}  // namespace sorvanel::desktop::cli
