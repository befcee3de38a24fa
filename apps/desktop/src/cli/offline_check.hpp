#pragma once

// The offline check: after the model has answered, the sockets this program
// and the inference server hold are listed, and any address outside the
// loopback interface fails the check. On Linux the sockets come from the
// /proc/net tables (TCP and UDP, IPv4 and IPv6) matched to the socket inodes
// among each process's descriptors, written in netstat's line form
// ("TCP 127.0.0.1:52311->127.0.0.1:52310 (ESTABLISHED)", "UDP 0.0.0.0:5353").

#include "cli/context.hpp"

#include "sorvanel/platform/sockets.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvanel::desktop::cli {

// The line of one socket: protocol, address part ("local->remote", or the
// local address alone without a peer) and the state in parentheses.
std::string socket_line(const platform::SocketEntry& socket);

// The lines of the sockets the processes hold, in the order of `pids`; none
// when no process's sockets could be read (a process that ended, also one
// killed but not yet reaped, has none to read).
std::optional<std::vector<std::string>> process_socket_lines(std::span<const std::uint32_t> pids);

// Whether a socket line uses an address outside the loopback interface: an
// address part that is not 127.0.0.1 or [::1] fails, a wildcard listener too.
bool is_non_loopback(std::string_view line);
std::vector<std::string> non_loopback_sockets(const std::vector<std::string>& lines);

// The verdict line for what the listing gave.
std::string offline_verdict(const std::optional<std::vector<std::string>>& lines);

// `runtime offline-check <model-id>`. Throws CoreError.
std::string offline_check(CliContext& context, const std::string& model_id);

}  // namespace sorvanel::desktop::cli
