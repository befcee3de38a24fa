#pragma once

// While a console run waits for a model to load, a line on standard error
// every few seconds says it is still loading, so a server that takes long to
// become ready (or never does) is not mistaken for a hung program. Standard
// output stays the verb's own.

#include "sorvanel/llama/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace sorvanel::desktop::cli {

inline constexpr std::chrono::milliseconds kLoadProgressEvery{5000};

// Watches the runtime from its own thread until it is destroyed; writes
// "still loading <model> (<N> s)" to `err` each `every` a load has lasted.
class LoadProgress {
public:
    LoadProgress(std::shared_ptr<llama::runtime::Runtime> runtime, std::FILE* err,
                 std::chrono::milliseconds every);
    ~LoadProgress();
    LoadProgress(const LoadProgress&) = delete;
    LoadProgress& operator=(const LoadProgress&) = delete;

private:
    void watch();

    std::shared_ptr<llama::runtime::Runtime> m_runtime;
    std::FILE* m_err;
    std::chrono::milliseconds m_every;
    std::mutex m_mutex;  // guards m_stop
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace sorvanel::desktop::cli
