/*
 * Overrides or, given nullopt, removes one process-wide environment variable, then puts the
 * earlier state back on destruction, so overlapping overrides of one name must end in reverse
 * order.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace sorvanel::test_support {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
        // Copied before the change below, which may invalidate getenv's pointer; m_old stays
        // nullopt if the variable was unset, as distinct from set but empty.
        if (const char* old = std::getenv(m_name.c_str())) m_old = old;
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace sorvanel::test_support
