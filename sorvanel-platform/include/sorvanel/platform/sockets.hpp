#pragma once

// Which process listens on a loopback port. A port chosen free a moment ago
// can be taken by any other program before our child binds it; asking the
// kernel which socket listens there and whether that socket is among the
// child's descriptors tells the two apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One socket of a /proc/net table, its addresses written as people read
// them: "127.0.0.1:8080", "[::1]:8080", and an IPv4-mapped IPv6 address as
// the IPv4 address it stands for.
enum class SocketProtocol { Tcp, Udp };
struct SocketEntry {
    SocketProtocol protocol = SocketProtocol::Tcp;
    std::string local;
    std::string remote;  // "0.0.0.0:0" or "[::]:0" when there is no peer
    // The TCP state in the words netstat uses ("LISTENING", "ESTABLISHED");
    // none for UDP, whose table state says nothing a reader needs.
    std::optional<std::string> state;
    std::uint64_t inode = 0;
    bool has_peer() const { return remote != "0.0.0.0:0" && remote != "[::]:0"; }
    bool operator==(const SocketEntry&) const = default;
};

// Every well-formed entry of one table of /proc/net/{tcp,tcp6,udp,udp6}.
std::vector<SocketEntry> parse_socket_table(std::string_view table, SocketProtocol protocol);

// The sockets process `pid` holds, from its own network namespace's tables
// matched to the socket inodes of its descriptors. Nothing when the process
// is gone (a zombie counts as gone) or its descriptors cannot be read.
std::optional<std::vector<SocketEntry>> process_sockets(std::uint32_t pid);

}  // namespace sorvanel::platform
