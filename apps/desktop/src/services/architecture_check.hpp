#pragma once

// The inference runtime's answer to whether it knows a model architecture,
// in the form the model library asks for it.

#include "sorvanel/models/gguf_inspection.hpp"

#include <memory>

namespace sorvanel::llama::runtime {
class Runtime;
}

namespace sorvanel::desktop::services {

// Unknown for every architecture when there is no runtime.
models::gguf::ArchitectureCheck architecture_check_of(
    std::shared_ptr<llama::runtime::Runtime> runtime);

}  // namespace sorvanel::desktop::services
