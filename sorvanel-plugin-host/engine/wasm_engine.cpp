#include "sorvanel/plugin_host/engine.hpp"

namespace sorvanel::plugin_host::engine {

BuildResult build(std::string_view, const Limits&, std::vector<NamedHostFunction>) {
    return {nullptr, "the WebAssembly engine is not part of this build"};
}

}  // namespace sorvanel::plugin_host::engine
