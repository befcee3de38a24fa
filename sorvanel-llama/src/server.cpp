#include "sorvanel/llama/server.hpp"

#include "sorvanel/llama/ownership.hpp"

namespace sorvanel::llama::server {

RunningBackend::RunningBackend(platform::Child child, std::uint16_t port, runtime::LoadPlan plan)
    : m_child(std::move(child)), m_pid(m_child.pid()), m_port(port), m_plan(std::move(plan)) {}

RunningBackend::~RunningBackend() {
    {
        // A Child that goes out of scope kills a process that still runs and reaps it.
        const platform::Child ending = std::move(m_child);
    }
    ownership::remove_record(m_pid);
}

std::optional<int> RunningBackend::exit_code() {
    const auto status = m_child.try_wait();
    if (!status) return std::nullopt;
    if (const auto code = status->code()) return *code;
    return 128 + status->signal().value_or(0);
}

}  // namespace sorvanel::llama::server
