#pragma once

// Which process listens on a loopback port. A port chosen free a moment ago
// can be taken by any other program before our child binds it; asking the
// kernel which socket listens there and whether that socket is among the
// child's descriptors tells the two apart.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvanel::platform {

// The inode of the socket listening on 127.0.0.1:`port` (or on the IPv6
// any/loopback address), from /proc/net/tcp and /proc/net/tcp6.
std::optional<std::uint64_t> listening_socket_inode(std::uint16_t port);

// Whether a descriptor of process `pid` is the socket with inode `inode`.
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode);

// Both of the above: the listener on `port` belongs to `pid`.
bool port_listener_is(std::uint32_t pid, std::uint16_t port);

// Parses one table of /proc/net/tcp or /proc/net/tcp6 and gives the inode of
// the first listening entry on `port` whose local address is loopback or
// any. Exposed for tests.
std::optional<std::uint64_t> find_listener_inode(std::string_view table, std::uint16_t port);

}  // namespace sorvanel::platform
