#pragma once

#include <cstdint>

namespace sorvanel::platform {

// A TCP port on 127.0.0.1 that was free a moment ago: a listener is bound to
// port 0, the port the system chose is read, and the listener is closed
// again so that a child can bind it. Throws an Io `CoreError`:
// "cannot find a free local port: <os error>" when binding fails, the bare
// system error when the bound address cannot be read.
std::uint16_t free_loopback_port();

}  // namespace sorvanel::platform
