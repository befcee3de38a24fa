/*
 * Wraps the inference runtime in a callable that the model library can ask about an architecture
 * name, translating the runtime's answer into the library's own enumeration.
 */
#include "services/architecture_check.hpp"

#include "sorvanel/llama/runtime.hpp"

namespace sorvanel::desktop::services {

namespace gguf = models::gguf;

gguf::ArchitectureCheck architecture_check_of(std::shared_ptr<llama::runtime::Runtime> runtime) {
    return [runtime = std::move(runtime)](std::string_view name) {
        // The callable shares ownership of the runtime, so it may outlive the caller's pointer. A
        // null runtime is accepted and tested on each call.
        if (!runtime) return gguf::ArchitectureSupport::Unknown;
        switch (runtime->architecture_supported(name)) {
            case llama::architectures::ArchitectureSupport::Supported:
                return gguf::ArchitectureSupport::Supported;
            case llama::architectures::ArchitectureSupport::NotSupported:
                return gguf::ArchitectureSupport::NotSupported;
            case llama::architectures::ArchitectureSupport::Unknown:
                break;
        }
        return gguf::ArchitectureSupport::Unknown;
    };
}

}  // namespace sorvanel::desktop::services
