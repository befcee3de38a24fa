#pragma once

// The pool that runs background commands. It grows instead of queueing: a
// job is handed to an idle worker or to a new thread, so a body that waits a
// long time (a message that first waits for a model to load) never keeps a
// later job from starting. Workers idle for the keep-alive time end; only at
// the thread cap do jobs wait in line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sorvanel::desktop::commands {

class WorkerPool {
public:
    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds keep_alive{10'000};
        std::string thread_name = "sorvanel-worker";
    };

    WorkerPool();
    explicit WorkerPool(Options options);
    // Lets queued and running jobs finish, then joins every worker.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread. Throws std::system_error when the job needs a new thread
    // and none can be started; the job is then dropped unrun.
    void submit(std::function<void()> job);

    // Any thread. Workers alive now (running, idle or ending).
    std::size_t thread_count() const;

private:
    void work();
    void join_retired();

    const Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_all_ended;
    std::deque<std::function<void()>> m_jobs;  // guarded by m_mutex
    std::size_t m_idle = 0;    // waiting workers not yet claimed; guarded by m_mutex
    std::size_t m_claims = 0;  // wake-ups owed to claimed idle workers; guarded by m_mutex
    std::size_t m_live = 0;    // workers not yet ended; guarded by m_mutex
    bool m_stopping = false;   // guarded by m_mutex
    std::unordered_map<std::thread::id, std::thread> m_threads;  // guarded by m_mutex
    std::vector<std::thread> m_retired;  // ended, to be joined; guarded by m_mutex
};

}  // namespace sorvanel::desktop::commands
