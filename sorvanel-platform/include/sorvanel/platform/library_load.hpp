#pragma once

// A shared library the program opens at its first use rather than links, so
// that a run which never needs it never maps it. `load` makes the result
// (a table of functions, or why there is none) from a library name; it runs
// once per run and its result is kept, a failure included, so every later
// use answers the same way at once. Test builds may name another library;
// each name is loaded once too.

#include <mutex>
#include <string>
#include <utility>

#ifdef SORVANEL_TESTING
#include <map>
#endif

namespace sorvanel::platform {

template <class Loaded>
class LibraryLoad {
public:
    using Loader = Loaded (*)(const std::string& name);

    LibraryLoad(std::string name, Loader load) : m_name(std::move(name)), m_load(load) {}
    LibraryLoad(const LibraryLoad&) = delete;
    LibraryLoad& operator=(const LibraryLoad&) = delete;

    // Any thread.
    const Loaded& get() {
#ifdef SORVANEL_TESTING
        {
            const std::lock_guard lock(m_test_mutex);
            if (!m_test_name.empty()) {
                auto at = m_test_loads.find(m_test_name);
                if (at == m_test_loads.end())
                    at = m_test_loads.emplace(m_test_name, m_load(m_test_name)).first;
                return at->second;
            }
        }
#endif
        std::call_once(m_once, [this] { m_loaded = m_load(m_name); });
        return m_loaded;
    }

#ifdef SORVANEL_TESTING
    // Test builds only; any thread. An empty name goes back to the real one.
    void use_for_testing(std::string name) {
        const std::lock_guard lock(m_test_mutex);
        m_test_name = std::move(name);
    }
#endif

private:
    const std::string m_name;
    const Loader m_load;
    std::once_flag m_once;
    Loaded m_loaded;  // written once, under m_once
#ifdef SORVANEL_TESTING
    std::mutex m_test_mutex;
    std::string m_test_name;                     // guarded by m_test_mutex
    std::map<std::string, Loaded> m_test_loads;  // guarded by m_test_mutex
#endif
};

}  // namespace sorvanel::platform
