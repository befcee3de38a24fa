#include "commands/worker_pool.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>

// Each submitted job either claims one idle worker (counted in m_claims, so
// two quick submissions never share one wake-up) or starts a new thread. A
// worker that finishes a job looks at the queue before it waits, so a claimed
// worker may find the queue empty; it then simply waits again.

namespace sorvanel::desktop::commands {

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : m_options(std::move(options)) {}

WorkerPool::~WorkerPool() {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        m_all_ended.wait(lock, [&] { return m_live == 0; });
        for (auto& [id, thread] : m_threads) {
            threads.push_back(std::move(thread));
        }
        for (auto& thread : m_retired) {
            threads.push_back(std::move(thread));
        }
        m_threads.clear();
        m_retired.clear();
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

void WorkerPool::submit(std::function<void()> job) {
    join_retired();
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
        // Submitting while the owner destroys the pool is a fault in the
        // caller: the new worker would never be joined.
        throw std::logic_error("job submitted to a worker pool that is shutting down");
    }
    m_jobs.push_back(std::move(job));
    if (m_idle > 0) {
        --m_idle;
        ++m_claims;
        m_wake.notify_one();
        return;
    }
    if (m_live >= m_options.max_threads) {
        return;  // a busy worker takes it when it is free
    }
    try {
        std::thread thread = platform::start_thread(m_options.thread_name, [this] { work(); });
        ++m_live;
        auto id = thread.get_id();
        m_threads.emplace(id, std::move(thread));
    } catch (const std::system_error&) {
        m_jobs.pop_back();
        throw;
    }
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(m_mutex);
    return m_live;
}

void WorkerPool::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_jobs.empty()) {
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& error) {
                // Jobs answer their own failures; this is the last stop.
                core::log::error("sorvanel_desktop::commands", "worker job failed",
                                 {{"error", error.what()}});
            } catch (...) {
                core::log::error("sorvanel_desktop::commands", "worker job failed",
                                 {{"error", "unknown exception"}});
            }
            job = nullptr;  // release what the job held before waiting
            lock.lock();
            continue;
        }
        if (m_stopping) {
            break;
        }
        ++m_idle;
        bool woken =
            m_wake.wait_for(lock, m_options.keep_alive, [&] { return m_claims > 0 || m_stopping; });
        if (woken && m_claims > 0) {
            --m_claims;  // the submitter already took us off the idle count
            continue;
        }
        --m_idle;
        if (m_stopping || !woken) {
            if (!m_stopping && !m_jobs.empty()) {
                continue;  // a job arrived at the cap while we waited
            }
            break;
        }
    }
    // Hand our own handle over to be joined by someone else.
    auto self = m_threads.find(std::this_thread::get_id());
    if (self != m_threads.end()) {
        m_retired.push_back(std::move(self->second));
        m_threads.erase(self);
    }
    --m_live;
    if (m_live == 0) {
        m_all_ended.notify_all();
    }
}

void WorkerPool::join_retired() {
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(m_mutex);
        retired.swap(m_retired);
    }
    for (auto& thread : retired) {
        thread.join();
    }
}

}  // namespace sorvanel::desktop::commands
