#include "sorvanel/plugin_host/session.hpp"

#include "sorvanel/core/error.hpp"

namespace sorvanel::plugin_host {

CapabilityRun run_capability(const PluginRunner&, const plugins::InstalledPlugin& plugin,
                             const CapabilityCall&) {
    throw core::CoreError::unsupported("plugin " + plugin.manifest.id +
                                       " cannot run: plug-in runs are not part of this build");
}

}  // namespace sorvanel::plugin_host
